import QtQuick
import QtQuick.Controls
import Lumivane

// One sub-server of an unfolded location: its name and "Connect". The whole row is one control
// ("<name>, connect"); it shows no mark for the current selection. Up and Down move through the
// list, Left folds the location again.
AbstractButton {
    id: item
    objectName: "serverItem"

    property bool roundBottom: false
    readonly property bool isListRow: true
    signal tapped()
    signal foldRequested()

    implicitHeight: 52
    padding: 0
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text + ", connect"

    onClicked: tapped()
    onDoubleClicked: tapped()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onUpPressed: ServerListKeys.move(item, false)
    Keys.onDownPressed: ServerListKeys.move(item, true)
    Keys.onLeftPressed: foldRequested()

    background: RowTint {
        roundBottom: item.roundBottom
        color: item.down ? "#e6f1e9" : (item.hovered ? "#f2f8f4" : "transparent")
    }

    contentItem: Item {
        Text {
            objectName: "serverItemName"
            anchors.left: parent.left
            anchors.leftMargin: 66
            anchors.right: connect.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            elide: Text.ElideRight
            color: Theme.contentOnSurface
            font.family: Theme.bodyFont
            font.pixelSize: 14
            font.bold: true
            Accessible.ignored: true
        }
        Rectangle {
            id: connect
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            width: connectText.implicitWidth + 24
            height: 30
            radius: 15
            color: "#e3f2e6"
            Text {
                id: connectText
                objectName: "serverItemConnect"
                anchors.centerIn: parent
                text: "Connect"
                color: Theme.brandGreen
                font.family: Theme.bodyFont
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Accessible.ignored: true
            }
        }
    }

    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing { spread: -3; radius: 8 }
}
