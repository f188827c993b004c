import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumivane

// One switch of the settings screen: an icon, its name, one line on what it does, and the
// switch. A click anywhere on the row, or Space on the focused switch, flips it.
ItemDelegate {
    id: row

    property string glyph
    property string title
    property string summary
    property bool isOn
    // The user flipped the switch; the owner stores the new value, which comes back as `isOn`.
    signal switched(bool wanted)

    // Names the row for assistive technology; the content below draws the texts.
    text: title
    Accessible.description: summary
    Layout.fillWidth: true
    topPadding: 10
    bottomPadding: 12
    leftPadding: 12
    rightPadding: 4
    focusPolicy: Qt.NoFocus // the switch takes the keyboard focus
    background: Rectangle {
        radius: 16
        color: row.down ? "#eef5f0" : "transparent"
    }
    onClicked: row.switched(!row.isOn)

    // The icon beside the name and the line below it; the line runs under the switch too.
    contentItem: GridLayout {
        columns: 3
        columnSpacing: 14
        rowSpacing: 2
        Rectangle {
            Layout.rowSpan: 2
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 4
            implicitWidth: 38
            implicitHeight: 38
            radius: 11
            color: "#e6f2e9"
            Icon {
                anchors.centerIn: parent
                name: row.glyph
                size: 20
                color: Theme.brandGreen
            }
        }
        Text {
            objectName: row.objectName + "Title"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: row.title
            color: Theme.contentOnSurface
            font.family: Theme.bodyFont
            font.pixelSize: 15
            font.weight: Font.Medium
        }
        Switch {
            id: toggle
            objectName: row.objectName + "Switch"
            Layout.alignment: Qt.AlignVCenter
            topPadding: 0
            bottomPadding: 0
            Material.accent: Theme.brandGreen
            focusPolicy: Qt.StrongFocus
            checked: row.isOn
            Accessible.name: row.title
            Accessible.description: row.summary
            // The stored value decides: the switch shows it again after each flip.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => row.isOn)
                row.switched(wanted)
            }
        }
        Text {
            objectName: row.objectName + "Summary"
            Layout.columnSpan: 2
            Layout.fillWidth: true
            Layout.rightMargin: 6
            text: row.summary
            wrapMode: Text.WordWrap
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 12
        }
    }

    // The switch stands for the row in the keyboard order.
    function focusSwitch() { toggle.forceActiveFocus(Qt.TabFocusReason) }
}
