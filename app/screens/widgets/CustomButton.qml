import QtQuick
import Lumivane

// A filled button face with a centred white label. It has no tap action of its own: a screen
// places it inside a tap area, and the whole face is that area (which also carries its name for
// a screen reader, so the face itself stays out of the accessibility tree).
Rectangle {
    id: face
    objectName: "customButton"

    property string label

    implicitWidth: 200
    implicitHeight: 54
    radius: 14
    color: Theme.brandGreen
    Accessible.ignored: true

    Text {
        objectName: "customButtonLabel"
        anchors.centerIn: parent
        width: parent.width - 24
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: face.label
        color: "#ffffff"
        font.family: Theme.bodyFont
        font.pixelSize: 16
        font.weight: Font.DemiBold
        Accessible.ignored: true
    }
}
