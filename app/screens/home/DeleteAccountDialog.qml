import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// The first question before an account is deleted.
AccountDialog {
    id: dialog
    objectName: "deleteAccountDialog"
    which: AccountDeletionFlow.Question

    readonly property color red: "#d32f2f"
    title: "Delete Account"
    initialFocus: cancel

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
                name: "delete_outline"
                size: 38
                color: dialog.red
            }
        }
        Text {
            objectName: "deleteAccountTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Delete Account"
            color: Theme.contentOnSurface
            font.family: Theme.bodyFont
            font.pixelSize: 21
            font.bold: true
        }
        Text {
            objectName: "deleteAccountMessage"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Are you sure you want to delete your account? This action cannot be undone."
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 14
            lineHeight: 1.15
        }
        Rectangle {
            objectName: "deleteAccountNotice"
            Layout.fillWidth: true
            implicitHeight: notice.implicitHeight + 24
            radius: 12
            color: "#fdecea"
            border.width: 1
            border.color: "#f6c6c1"
            RowLayout {
                id: notice
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10
                Icon {
                    Layout.alignment: Qt.AlignTop
                    name: "warning_amber"
                    size: 22
                    color: dialog.red
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "All your data, including your profile and your settings, will be permanently deleted."
                    color: "#8e2420"
                    font.family: Theme.bodyFont
                    font.pixelSize: 13
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 12
            DialogButton {
                id: cancel
                objectName: "deleteAccountCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Cancel"
                outlined: true
                onClicked: dialog.flow.close(AccountDeletionFlow.Question)
            }
            DialogButton {
                objectName: "deleteAccountDelete"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Delete"
                ground: dialog.red
                onClicked: dialog.flow.proceed()
            }
        }
    }
}
