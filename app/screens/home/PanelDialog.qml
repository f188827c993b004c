import QtQuick
import QtQuick.Controls
import Lumivane

// The panel of the home screen's dialogs: centred, 85 % of the window wide, white with round
// corners over a dimmed screen. A dialog, so that its title is what a screen reader says as it
// opens; the panels draw their titles themselves.
Dialog {
    id: dialog

    property bool closesOnOutsideTap: true
    property bool closesOnEscape: closesOnOutsideTap
    // The control that takes the keyboard focus as the dialog opens; the popup itself without one.
    property Item initialFocus

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.round((parent ? parent.width : 400) * 0.85)
    modal: true
    focus: true
    padding: 24
    topPadding: 28
    closePolicy: (closesOnOutsideTap ? Popup.CloseOnPressOutside : Popup.NoAutoClose)
                 | (closesOnEscape ? Popup.CloseOnEscape : Popup.NoAutoClose)
    font.family: Theme.bodyFont
    header: null
    footer: null

    background: Rectangle {
        radius: 22
        color: "#ffffff"
    }
    Overlay.modal: Rectangle { color: "#66000000" }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 140 }
        NumberAnimation { property: "scale"; from: 0.94; to: 1; duration: 160; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 110 }
    }

    onOpened: {
        if (initialFocus)
            initialFocus.forceActiveFocus(KeyboardUse.active ? Qt.TabFocusReason : Qt.PopupFocusReason)
    }
}
