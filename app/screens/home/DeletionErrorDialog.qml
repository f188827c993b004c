import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// Why the account was not deleted.
AccountDialog {
    id: dialog
    objectName: "deletionErrorDialog"
    which: AccountDeletionFlow.Error

    readonly property color red: "#d32f2f"
    title: "Error: " + flow.errorMessage
    initialFocus: ok

    contentItem: ColumnLayout {
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 76
            height: 76
            radius: width / 2
            color: "#fdecea"
            border.width: 3
            border.color: dialog.red
            Icon {
                anchors.centerIn: parent
                name: "error_outline"
                size: 40
                color: dialog.red
            }
        }
        Text {
            objectName: "deletionErrorTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Error"
            color: dialog.red
            font.family: Theme.bodyFont
            font.pixelSize: 21
            font.bold: true
        }
        Text {
            objectName: "deletionErrorMessage"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: dialog.flow.errorMessage
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 14
        }
        DialogButton {
            id: ok
            objectName: "deletionErrorOk"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: "OK"
            ground: dialog.red
            onClicked: dialog.flow.close(AccountDeletionFlow.Error)
        }
    }
}
