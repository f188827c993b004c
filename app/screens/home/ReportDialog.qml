import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// "Report a problem": while the report is written, then where it is, with a button that opens it.
PanelDialog {
    id: dialog
    objectName: "reportDialog"

    required property ProblemReportModel model
    title: "Report a problem"
    initialFocus: model.busy ? null : (model.path.length > 0 ? openReport : closeReport)

    // Once written, the focus goes to the answer, as when a dialog opens.
    Connections {
        target: dialog.model
        function onChanged() {
            if (dialog.opened && !dialog.model.busy && dialog.initialFocus)
                dialog.initialFocus.forceActiveFocus(KeyboardUse.active ? Qt.TabFocusReason : Qt.PopupFocusReason)
        }
    }

    contentItem: ColumnLayout {
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 76
            height: 76
            radius: width / 2
            color: Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.12)
            Icon {
                anchors.centerIn: parent
                name: dialog.model.error.length > 0 ? "error_outline" : "bug_report"
                size: 44
                color: dialog.model.error.length > 0 ? "#d32f2f" : Theme.brandGreen
            }
        }
        Text {
            objectName: "reportTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Report a problem"
            color: Theme.contentOnSurface
            font.family: Theme.bodyFont
            font.pixelSize: 21
            font.bold: true
        }
        BusyMark {
            Layout.alignment: Qt.AlignHCenter
            visible: dialog.model.busy
        }
        Text {
            objectName: "reportMessage"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: dialog.model.message
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 14
        }
        DialogButton {
            id: openReport
            objectName: "openReport"
            Layout.fillWidth: true
            Layout.topMargin: 6
            visible: dialog.model.path.length > 0
            text: "Open Report"
            ground: Theme.brandGreen
            onClicked: dialog.model.open()
        }
        DialogButton {
            id: closeReport
            objectName: "closeReport"
            Layout.fillWidth: true
            enabled: !dialog.model.busy
            outlined: true
            ground: "#ffffff"
            text: "Close"
            onClicked: dialog.close()
        }
    }
}
