import QtQuick
import QtQuick.Controls
import Lumivane

// The chosen location: its flag in an oval, "name. sub-server" and a chevron; or a globe and
// "Select Server" while there is none. The whole pill is one tap target.
Rectangle {
    id: selector
    objectName: "locationSelector"

    property bool hasSelection
    property string locationText
    property string flagUrl
    signal tapped()

    readonly property string shownText: hasSelection ? locationText : "Select Server"

    implicitWidth: 340
    implicitHeight: 62
    radius: height / 2
    color: area.down ? "#eef6f0" : "#ffffff"
    border.width: 1.5
    border.color: Theme.brandGreen

    Item {
        id: badge
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 46
        height: 32

        Rectangle {
            // Stands in while the flag loads or when it cannot be shown.
            anchors.fill: parent
            radius: height / 2
            color: "#e6efe8"
            visible: selector.hasSelection && flag.status !== NetworkPicture.Ready
        }
        NetworkPicture {
            id: flag
            objectName: "selectorFlag"
            anchors.fill: parent
            visible: selector.hasSelection
            source: selector.hasSelection ? selector.flagUrl : ""
            shape: NetworkPicture.Ellipse
            fillMode: NetworkPicture.PreserveAspectCrop
        }
        Image {
            objectName: "selectorGlobe"
            anchors.centerIn: parent
            visible: !selector.hasSelection
            source: "qrc:/assets/globe 1 (1).svg"
            sourceSize: Qt.size(34, 34)
        }
    }

    Text {
        objectName: "selectorText"
        anchors.left: badge.right
        anchors.leftMargin: 12
        anchors.right: chevron.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: selector.shownText
        Accessible.ignored: true
        elide: Text.ElideRight
        color: Theme.contentOnSurface
        font.family: Theme.bodyFont
        font.pixelSize: 15
        font.weight: Font.Medium
    }

    Icon {
        id: chevron
        objectName: "selectorChevron"
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        name: "arrow_forward_ios"
        size: 18
        color: Theme.brandGreen
    }

    TapTarget {
        id: area
        objectName: "locationSelectorTap"
        text: selector.hasSelection ? "Location: " + selector.locationText + ", choose another" : "Select Server"
        ringRadius: selector.radius + 3
        onClicked: selector.tapped()
    }
}
