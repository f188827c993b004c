import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// Asks before the VPN is disconnected. "Disconnect" answers true; "Cancel", Escape or a click
// beside the dialog answer false.
ConfirmDialog {
    id: dialog
    objectName: "wireguardConfirm"

    readonly property color green: "#2eb872"
    // Its title is what a screen reader says as it opens; the dialog draws the title itself below.
    title: "Disconnect VPN"
    header: null
    initialFocus: cancelChoice

    width: Math.min(parent ? parent.width - 48 : 320, 320)
    padding: 24
    topPadding: 28
    background: Rectangle {
        color: "#ffffff"
        radius: 20
    }

    contentItem: Column {
        spacing: 12

        Rectangle {
            objectName: "wireguardConfirmBadge"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
            radius: width / 2
            color: Qt.rgba(dialog.green.r, dialog.green.g, dialog.green.b, 0.2)
            Image {
                objectName: "wireguardConfirmIcon"
                anchors.centerIn: parent
                source: "qrc:/assets/wifi-off.svg"
                sourceSize: Qt.size(36, 36)
            }
        }
        Label {
            objectName: "wireguardConfirmTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Disconnect VPN"
            font.family: Theme.bodyFont
            font.pixelSize: 20
            font.bold: true
            color: Theme.contentOnSurface
        }
        Label {
            objectName: "wireguardConfirmMessage"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Are you sure you want to disconnect from the VPN?"
            font.family: Theme.bodyFont
            font.pixelSize: 14
            color: Theme.contentOnSurfaceVariant
        }
    }

    component ChoiceButton: Button {
        id: choice
        property color ground
        property color ink
        Layout.fillWidth: true
        Layout.preferredWidth: 1 // both take the same share of the row
        implicitHeight: 48
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Label {
            Accessible.ignored: true
            text: choice.text
            font.family: Theme.bodyFont
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: choice.ink
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 12
            color: choice.down ? Qt.darker(choice.ground, 1.1) : choice.ground
            FocusRing { target: choice; radius: 15 }
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 24
        RowLayout {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 12
            ChoiceButton {
                id: cancelChoice
                objectName: "wireguardConfirmCancel"
                text: "Cancel"
                ground: "#e4e4e7"
                ink: "#3f3f46"
                onClicked: dialog.reject()
            }
            ChoiceButton {
                objectName: "wireguardConfirmDisconnect"
                text: "Disconnect"
                ground: Theme.confirmGreen
                ink: "#ffffff"
                onClicked: dialog.accept()
            }
        }
    }
}
