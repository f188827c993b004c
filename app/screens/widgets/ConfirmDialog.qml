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
    // The answer that takes the keyboard focus as the dialog opens: the safe one unless told.
    property Item initialFocus: declineButton
    // Where the focus was before, so that it goes back there when the dialog closes.
    property Item focusBefore

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 320, 340)
    modal: true
    closePolicy: dismissable ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    font.family: Theme.bodyFont
    focus: true

    onAboutToShow: focusBefore = parent && parent.Window.window ? parent.Window.window.activeFocusItem : null
    onOpened: {
        if (initialFocus)
            initialFocus.forceActiveFocus(KeyboardUse.active ? Qt.TabFocusReason : Qt.PopupFocusReason)
    }

    contentItem: Label {
        objectName: "confirmDialogMessage"
        text: dialog.message
        wrapMode: Text.WordWrap
        color: Theme.contentOnSurfaceVariant
    }

    footer: DialogButtonBox {
        Button {
            id: declineButton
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
        if (focusBefore && focusBefore.visible)
            focusBefore.forceActiveFocus(Qt.PopupFocusReason)
        dialog.destroy()
    }
    Component.onDestruction: answer(false)
}
