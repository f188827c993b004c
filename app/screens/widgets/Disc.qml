import QtQuick
import Lumivane

// A filled circle the size of the item, with a border as a Rectangle has one. The software renderer paints it directly (PaintedDisc);
// elsewhere it is a round Rectangle.
PaintedDisc {
    id: disc

    Loader {
        anchors.fill: parent
        active: !disc.paintsItself
        sourceComponent: Rectangle {
            radius: width / 2
            color: disc.color
            border.width: disc.border.width
            border.color: disc.border.color
        }
    }
}
