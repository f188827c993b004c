import QtQuick
import QtQuick.Controls
import Lumivane

// The round connect button: a thick ring, a white face, the power sign and the label.
Item {
    id: button
    objectName: "mainButton"

    property string label
    property color labelColor
    property color ringColor
    signal tapped()

    implicitWidth: 236
    implicitHeight: 236

    Rectangle {
        objectName: "mainButtonRing"
        anchors.fill: parent
        radius: width / 2
        color: "#ffffff"
        border.width: 18
        border.color: button.ringColor
    }
    Rectangle {
        id: face
        anchors.fill: parent
        anchors.margins: 26
        radius: width / 2
        color: tap.pressed ? "#f2f4f3" : "#ffffff"
        border.width: 1
        border.color: "#e6ebe8"

        Column {
            anchors.centerIn: parent
            width: parent.width - 12
            spacing: 6

            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "power_settings_new"
                size: 46
                color: button.labelColor
            }
            Text {
                objectName: "mainButtonLabel"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: button.label
                color: button.labelColor
                font.family: Theme.displayFont
                font.pixelSize: 16
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 11
            }
        }
    }

    MouseArea {
        id: tap
        // Only the round face and ring answer, not the square's corners.
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: (mouse) => {
            const dx = mouse.x - width / 2
            const dy = mouse.y - height / 2
            if (dx * dx + dy * dy <= width * width / 4)
                button.tapped()
        }
    }
}
