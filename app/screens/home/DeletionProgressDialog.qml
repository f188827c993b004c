import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumivane

// Shown while the backend deletes the account.
AccountDialog {
    id: dialog
    objectName: "deletionProgressDialog"
    which: AccountDeletionFlow.Progress
    width: 220
    padding: 28
    title: "Deleting account..."

    contentItem: Column {
        spacing: 18
        BusyMark {
            objectName: "deletionSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 48
            height: 48
            lineWidth: 4.5
            color: Theme.brandGreen
            running: dialog.visible
        }
        Text {
            objectName: "deletionProgressText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Deleting account..."
            color: Theme.contentOnSurface
            font.family: Theme.bodyFont
            font.pixelSize: 15
            font.bold: true
        }
    }
}
