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
    property string accessibleName: label
    signal tapped()

    implicitWidth: 236
    implicitHeight: 236

    Disc {
        objectName: "mainButtonRing"
        anchors.fill: parent
        color: "#ffffff"
        border.width: 18
        border.color: button.ringColor
    }
    Disc {
        id: face
        anchors.fill: parent
        anchors.margins: 26
        color: tap.down ? "#f2f4f3" : "#ffffff"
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
                Accessible.ignored: true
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

    TapTarget {
        id: tap
        objectName: "mainButtonTap"
        text: button.accessibleName
        ringRadius: width / 2
        // Only the round face and ring answer a pointer, not the square's corners.
        containmentMask: QtObject {
            function contains(point: point): bool {
                const dx = point.x - tap.width / 2
                const dy = point.y - tap.height / 2
                return dx * dx + dy * dy <= tap.width * tap.width / 4
            }
        }
        onClicked: button.tapped()
    }
}
