import QtQuick
import Lumivane

// One glyph of the icon set (Material Icons), named by its ligature, e.g. "lock" or "arrow_back".
// Decorative: a screen reader would only spell the ligature, so it stays out of the tree; a glyph
// that acts gets its name from the control around it.
Text {
    property string name
    Accessible.ignored: true
    property real size: 24

    text: name
    font.family: Theme.iconFont
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
}
