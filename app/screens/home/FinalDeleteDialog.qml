import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.lottieqt
import Lumivane

// The last word before the account is deleted: the user types "DELETE" (any case) to confirm.
// A tap beside it does not close it.
AccountDialog {
    id: dialog
    objectName: "finalDeleteDialog"
    which: AccountDeletionFlow.FinalConfirmation
    closesOnOutsideTap: false
    closesOnEscape: true // the same as "Cancel"

    readonly property color red: "#d32f2f"
    title: "Final Confirmation"

    onAboutToShow: input.text = ""
    initialFocus: input

    contentItem: ColumnLayout {
        spacing: 14

        // The animation exists only while the dialog shows, so a closed dialog costs nothing.
        Loader {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 110
            Layout.preferredHeight: 110
            active: dialog.visible
            sourceComponent: LottieAnimation {
                objectName: "deleteAnimation"
                source: "qrc:/assets/Delete icon animation.json"
                loops: LottieAnimation.Infinite
                autoPlay: true
            }
        }
        Text {
            objectName: "finalDeleteTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Final Confirmation"
            color: dialog.red
            font.family: Theme.bodyFont
            font.pixelSize: 21
            font.bold: true
        }
        Text {
            objectName: "finalDeleteInstruction"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "To confirm deletion, please type \"DELETE\" below:"
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 14
        }
        TextField {
            id: input
            objectName: "finalDeleteInput"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            placeholderText: "Type DELETE"
            Accessible.name: "Type DELETE to confirm"
            // The style hides a centred hint while the field has the focus, and this one has it
            // from the start: the hint is drawn below, and the caret waits for the first letter.
            placeholderTextColor: "transparent"
            cursorDelegate: Rectangle {
                width: 2
                color: dialog.red
                opacity: input.length > 0 ? 1 : 0 // the field blinks it through `visible`
            }
            font.family: Theme.bodyFont
            font.pixelSize: 16
            font.letterSpacing: 1
            selectByMouse: true
            onTextChanged: dialog.flow.typedText = text
            onAccepted: dialog.flow.confirmDelete()
            background: Rectangle {
                implicitHeight: 50
                radius: 12
                color: Theme.confirmField
                border.width: input.activeFocus ? 2 : 1.5
                border.color: dialog.flow.canConfirm ? dialog.red : (input.activeFocus ? "#7d8680" : "#d5dad7")
                Text {
                    objectName: "finalDeleteHint"
                    anchors.centerIn: parent
                    visible: input.length === 0
                    text: input.placeholderText
                    color: Theme.confirmHint
                    Accessible.ignored: true
                    font: input.font
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 12
            DialogButton {
                objectName: "finalDeleteCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Cancel"
                outlined: true
                onClicked: dialog.flow.close(AccountDeletionFlow.FinalConfirmation)
            }
            DialogButton {
                objectName: "finalDeleteConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Confirm Delete"
                ground: dialog.red
                enabled: dialog.flow.canConfirm
                onClicked: dialog.flow.confirmDelete()
            }
        }
    }
}
