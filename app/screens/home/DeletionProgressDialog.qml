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

    contentItem: Column {
        spacing: 18
        BusyIndicator {
            objectName: "deletionSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            running: dialog.visible
            Material.accent: Theme.brandGreen
            implicitWidth: 56
            implicitHeight: 56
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
