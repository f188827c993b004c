import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// The account is gone; the only way on is back to the start. A tap beside it does not close it.
AccountDialog {
    id: dialog
    objectName: "deletionSuccessDialog"
    which: AccountDeletionFlow.Success
    closesOnOutsideTap: false

    readonly property color green: "#2e7d32"
    title: "Account Deleted"
    initialFocus: returnToLogin

    contentItem: ColumnLayout {
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 76
            height: 76
            radius: width / 2
            color: "#e8f5e9"
            Icon {
                anchors.centerIn: parent
                name: "check_circle"
                size: 52
                color: dialog.green
            }
        }
        Text {
            objectName: "deletionSuccessTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Account Deleted"
            color: Theme.contentOnSurface
            font.family: Theme.bodyFont
            font.pixelSize: 21
            font.bold: true
        }
        Text {
            objectName: "deletionSuccessMessage"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Your account has been successfully deleted. Thank you for using Lumivane."
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 14
        }
        DialogButton {
            id: returnToLogin
            objectName: "returnToLogin"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: "Return to Login"
            ground: Theme.brandGreen
            onClicked: dialog.flow.returnToLogin()
        }
    }
}
