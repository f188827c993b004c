import QtQuick
import QtQuick.Controls
import Lumivane

// Makes what it fills one control: a tap, Space or Enter acts; Tab reaches it; the focus ring
// shows around it; a screen reader hears `text` as a button's name. Two quick taps are two taps.
AbstractButton {
    id: target

    property alias ringRadius: ring.radius
    property alias ringSpread: ring.spread

    anchors.fill: parent
    padding: 0
    background: null
    contentItem: Item {}
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    onDoubleClicked: clicked()

    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing { id: ring }
}
