import QtQuick
import Lumivane

// One glyph of the icon set (Material Icons), named by its ligature, e.g. "lock" or "arrow_back".
Text {
    property string name
    property real size: 24

    text: name
    font.family: Theme.iconFont
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
}
