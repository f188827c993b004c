import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumivane

// A question with two answers. The navigator awaits it: confirming answers true; declining,
// pressing Escape or clicking outside answers false. Later dialogs build on this one.
Dialog {
    id: dialog
    objectName: "confirmDialog"

    property QtObject answerSink
    property string message
    property string confirmText: "OK"
    property string declineText: "Cancel"
    property bool dismissable: true

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 320, 340)
    modal: true
    closePolicy: dismissable ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    font.family: Theme.bodyFont

    contentItem: Label {
        objectName: "confirmDialogMessage"
        text: dialog.message
        wrapMode: Text.WordWrap
        color: Theme.contentOnSurfaceVariant
    }

    footer: DialogButtonBox {
        Button {
            objectName: "confirmDialogDecline"
            text: dialog.declineText
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "confirmDialogConfirm"
            text: dialog.confirmText
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    function answer(confirmed) {
        if (answerSink)
            answerSink.answer(confirmed)
    }
    onAccepted: answer(true)
    onRejected: answer(false)
    // Runs after accepted/rejected too; the sink keeps the first answer only.
    onClosed: {
        answer(false)
        dialog.destroy()
    }
    Component.onDestruction: answer(false)
}
