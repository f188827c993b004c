import QtQuick
import QtQuick.Controls
import Lumivane

// The panel that the account deletion dialogs share (see PanelDialog). It opens while the flow
// names it and tells the flow when it closed by itself (a tap beside it, Escape).
PanelDialog {
    id: dialog

    required property AccountDeletionFlow flow
    required property int which // an AccountDeletionFlow.Dialog value

    readonly property bool wanted: flow.dialog === which

    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open() // made at the moment the flow asks for it
    onClosed: flow.close(which)
}
