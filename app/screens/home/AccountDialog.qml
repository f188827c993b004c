import QtQuick
import QtQuick.Controls
import Lumivane

// The panel that the account deletion dialogs share: centred, 85 % of the window wide, white
// with round corners over a dimmed screen. It opens while the flow names it and tells the flow
// when it closed by itself (a tap beside it, Escape).
Popup {
    id: dialog

    required property AccountDeletionFlow flow
    required property int which // an AccountDeletionFlow.Dialog value
    property bool closesOnOutsideTap: true
    property bool closesOnEscape: closesOnOutsideTap
    // The control that takes the keyboard focus as the dialog opens; the popup itself without one.
    property Item initialFocus
    // What a screen reader says as the dialog opens.
    property string title

    readonly property bool wanted: flow.dialog === which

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
    Accessible.role: Accessible.Dialog
    Accessible.name: title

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

    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open() // made at the moment the flow asks for it
    onOpened: {
        if (initialFocus)
            initialFocus.forceActiveFocus(KeyboardUse.active ? Qt.TabFocusReason : Qt.PopupFocusReason)
    }
    onClosed: flow.close(which)
}
