import QtQuick
import Lumivane

// A small circular progress mark: a turning arc in `color` (black unless told).
Item {
    id: mark
    objectName: "busyMark"

    property color color: "#000000"
    property real lineWidth: 3.5
    property bool running: visible

    implicitWidth: 32
    implicitHeight: 32
    Accessible.role: Accessible.Animation
    Accessible.name: "Working"

    Canvas {
        id: arc
        anchors.fill: parent
        // Drawn once; the turning is a transform, so nothing is painted again per frame.
        onPaint: {
            const context = getContext("2d")
            context.reset()
            context.strokeStyle = mark.color
            context.lineWidth = mark.lineWidth
            context.lineCap = "round"
            const r = Math.min(width, height) / 2 - mark.lineWidth
            context.beginPath()
            context.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            context.stroke()
        }
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: mark.running
        }
    }
    onColorChanged: arc.requestPaint()
}
