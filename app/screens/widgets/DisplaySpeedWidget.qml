import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// The download and upload figures, side by side.
Item {
    id: widget
    objectName: "displaySpeedWidget"

    property string download: "0"
    property string upload: "0"

    implicitWidth: tiles.implicitWidth
    implicitHeight: tiles.implicitHeight

    component SpeedTile: Row {
        id: tile
        property string title
        property string figure
        property color badgeColor
        property url picture
        spacing: 10

        Rectangle {
            width: 40
            height: 40
            radius: 10
            color: tile.badgeColor
            anchors.verticalCenter: parent.verticalCenter
            Image {
                anchors.centerIn: parent
                source: tile.picture
                sourceSize: Qt.size(22, 22)
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Label {
                objectName: tile.objectName + "Title"
                text: tile.title
                font.family: Theme.bodyFont
                font.pixelSize: 15
                font.weight: Font.Medium
                color: Theme.contentOnSurface
            }
            Label {
                objectName: tile.objectName + "Figure"
                text: tile.figure + " KBp/s"
                font.family: Theme.bodyFont
                font.pixelSize: 12
                color: Theme.captionGrey
            }
        }
    }

    Row {
        id: tiles
        anchors.centerIn: parent
        spacing: 48

        SpeedTile {
            objectName: "downloadTile"
            title: "Download"
            figure: widget.download
            badgeColor: "#2eb872"
            picture: "qrc:/assets/frame.svg"
        }
        SpeedTile {
            objectName: "uploadTile"
            title: "Upload"
            figure: widget.upload
            badgeColor: "#e5484d"
            picture: "qrc:/assets/export.svg"
        }
    }
}
