import QtQuick
import Lumivane

// Where the keyboard focus is: a ring around `target` while it has the focus and the keyboard is
// in use, never after a click. Put it inside the control it marks.
Rectangle {
    id: ring
    objectName: "focusRing"

    property Item target: parent
    // How far the ring stands outside the control (negative: inside it, where a parent clips).
    property real spread: 3

    x: -spread
    y: -spread
    width: target ? target.width + 2 * spread : 0
    height: target ? target.height + 2 * spread : 0
    color: "transparent"
    border.width: Theme.focusRingWidth
    border.color: Theme.focusRing
    visible: !!target && target.activeFocus && KeyboardUse.active
    z: 100
    Accessible.ignored: true
}
