import QtQuick
import QtQuick.Controls
import Lumivane

// One sub-server of an unfolded location: its name and "Connect". The whole row is one tap
// target; it shows no mark for the current selection.
Rectangle {
    id: item
    objectName: "serverItem"

    property string text
    signal tapped()

    implicitHeight: 52
    color: area.pressed ? "#e6f1e9" : (area.containsMouse ? "#f2f8f4" : "transparent")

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
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: item.tapped()
        onDoubleClicked: item.tapped()
    }
}
