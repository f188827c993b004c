import QtQuick
import Lumivane

// A rounded card with a soft shadow drawn from a few translucent layers (no shader effects, so
// it looks the same with every scene-graph backend). `depth` 0 lies flat; larger lifts it.
Item {
    id: card

    property alias color: face.color
    property alias border: face.border
    property real radius: 18
    property real depth: 1
    default property alias content: face.data

    Repeater {
        model: 3
        Rectangle {
            required property int index
            x: -index
            width: card.width + 2 * index
            y: card.depth * (index + 1) * 0.7
            height: card.height + index
            radius: card.radius + index
            color: "#000000"
            opacity: card.depth > 0 ? 0.03 + 0.008 * card.depth : 0
        }
    }

    Rectangle {
        id: face
        anchors.fill: parent
        radius: card.radius
        color: "#ffffff"
    }
}
