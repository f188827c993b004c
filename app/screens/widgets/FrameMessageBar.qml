import QtQuick
import Lumivane

// The application frame's message bar, at the bottom of the window over every screen.
Item {
    id: bar
    objectName: "messageBar"

    readonly property bool shown: MessageBar.shown

    height: face.height
    // Announced as it appears: an alert whose name is the message.
    Accessible.role: Accessible.AlertMessage
    Accessible.name: shown ? MessageBar.text : ""
    visible: opacity > 0
    opacity: shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
    transform: Translate {
        y: bar.shown ? 0 : 16
        Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
    }

    Rectangle {
        id: face
        objectName: "messageBarFace"
        width: parent.width
        height: text.implicitHeight + 32
        radius: 12
        color: MessageBar.tone === MessageBar.Error ? Theme.messageError : Theme.accent

        Text {
            id: text
            objectName: "messageBarText"
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 36
            wrapMode: Text.Wrap
            text: MessageBar.text
            Accessible.ignored: true
            color: "#ffffff"
            font.family: Theme.bodyFont
            font.pixelSize: 14
            font.weight: Font.Medium
        }
    }
}
