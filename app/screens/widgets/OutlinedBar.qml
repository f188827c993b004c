import QtQuick
import QtQuick.Controls
import Lumivane

// A full-width outlined bar with an icon or a picture before its label (guest and vendor sign-in).
AbstractButton {
    id: bar

    property string iconName
    property url picture

    implicitHeight: 54
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 14
        color: bar.down ? "#efedf2" : (bar.hovered ? "#f7f6f9" : "#ffffff")
        border.width: 1
        border.color: "#cfcad6"
        FocusRing { target: bar; radius: 17 }
    }

    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: 10
            Icon {
                visible: bar.iconName.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: bar.iconName
                size: 22
                color: Theme.contentOnSurface
            }
            Image {
                visible: bar.picture.toString().length > 0
                anchors.verticalCenter: parent.verticalCenter
                source: bar.picture
                sourceSize: Qt.size(22, 22)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
                text: bar.text
                color: Theme.contentOnSurface
                font.family: Theme.bodyFont
                font.pixelSize: 15
                font.weight: Font.Medium
            }
        }
    }
}
