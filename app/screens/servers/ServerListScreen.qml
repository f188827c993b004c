import QtQuick
import QtQuick.Controls
import Lumivane

// Where the user chooses a location: a search, the locations of the shown list, one of them
// unfolded to its sub-servers. A choice closes the screen and connects.
Page {
    id: screen
    objectName: "serverListScreen"
    Accessible.name: "Servers"

    ServerListViewModel {
        id: servers
        objectName: "serverListViewModel"
    }

    background: Rectangle { color: Theme.paleGreenGround }

    // Escape, as the back control.
    function goBack() { servers.back() }

    Flickable {
        id: page
        objectName: "serverListPage"
        anchors.fill: parent
        contentHeight: content.height + 32
        boundsBehavior: Flickable.StopAtBounds
        enabled: !servers.isClosing
        ScrollBar.vertical: ScrollBar { Accessible.name: "Scroll servers" }

        Column {
            id: content
            x: 20
            y: 16
            width: page.width - 40
            spacing: 18

            // Header: back control, logo and title.
            Item {
                width: parent.width
                height: 48
                Rectangle {
                    objectName: "serverListBack"
                    width: 44
                    height: 44
                    radius: 22
                    anchors.verticalCenter: parent.verticalCenter
                    color: backArea.down ? "#e6f1e9" : "#ffffff"
                    border.width: 1
                    border.color: "#e1e8e3"
                    Icon {
                        anchors.centerIn: parent
                        anchors.horizontalCenterOffset: 3 // the glyph sits left of its box
                        name: "arrow_back_ios"
                        size: 18
                        color: Theme.brandGreen
                    }
                    TapTarget {
                        id: backArea
                        objectName: "serverListBackTap"
                        text: "Back"
                        ringRadius: 25
                        onClicked: servers.back()
                    }
                }
                Row {
                    anchors.centerIn: parent
                    spacing: 10
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        source: "qrc:/assets/Orvel 2.svg"
                        sourceSize: Qt.size(36, 36)
                    }
                    Text {
                        objectName: "serverListTitle"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Servers"
                        color: Theme.brandGreen
                        font.family: Theme.displayFont
                        font.pixelSize: 24
                    }
                }
            }

            // The search: every change narrows the list at once.
            Rectangle {
                width: parent.width
                height: 54
                radius: 16
                color: "#ffffff"
                border.width: search.activeFocus ? 2 : 1.5
                border.color: search.activeFocus ? Theme.brandGreen : "#c9dccd"
                TextField {
                    id: search
                    objectName: "searchField"
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.right: glass.left
                    anchors.rightMargin: 4
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    topPadding: 0
                    bottomPadding: 0
                    verticalAlignment: TextInput.AlignVCenter
                    placeholderText: "Search server here.."
                    placeholderTextColor: Theme.searchHint
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "Search servers"
                    Accessible.searchEdit: true
                    // Down from the search goes into the list, and Up from its first row back here.
                    readonly property bool isListTop: true
                    Keys.onDownPressed: ServerListKeys.move(search, true)
                    color: Theme.contentOnSurface
                    font.family: Theme.bodyFont
                    font.pixelSize: 15
                    selectByMouse: true
                    background: null
                    onTextChanged: servers.search(text)
                }
                Image {
                    id: glass
                    objectName: "searchPicture"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/assets/image 8.svg"
                    sourceSize: Qt.size(22, 22)
                }
            }

            Text {
                objectName: "serversLabel"
                text: "Servers"
                color: Theme.contentOnSurface
                font.family: Theme.bodyFont
                font.pixelSize: 17
                font.weight: Font.DemiBold
            }

            Rectangle {
                objectName: "locationList"
                width: parent.width
                height: locations.height
                visible: locationRepeater.count > 0
                radius: 18
                color: "#ffffff"
                border.width: 1
                border.color: "#e3ebe5"
                clip: true

                // The border lies over the rows, so that no tint covers it.
                Rectangle {
                    anchors.fill: parent
                    z: 1
                    radius: parent.radius
                    color: "transparent"
                    border.width: 1
                    border.color: "#e3ebe5"
                }

                Column {
                    id: locations
                    width: parent.width

                    Repeater {
                        id: locationRepeater
                        model: MainProvider.serverList

                        // One location: its row, its sub-servers while unfolded, a divider.
                        Column {
                            id: block
                            required property int index
                            required property string name
                            required property string image
                            required property var subServerNames
                            readonly property bool unfolded: servers.unfoldedPosition === index
                            readonly property bool isLast: index === locationRepeater.count - 1
                            objectName: "locationBlock" + index
                            width: locations.width

                            // The location's row: Enter, Space or a tap folds and unfolds it, and so
                            // do Right (unfold) and Left (fold); Up and Down move through the list.
                            AbstractButton {
                                id: locationRow
                                objectName: "locationRow"
                                readonly property bool isListRow: true
                                width: parent.width
                                height: 62
                                padding: 0
                                Accessible.role: Accessible.Button
                                Accessible.name: block.name + (block.unfolded ? ", hide servers" : ", show servers")
                                onClicked: servers.toggle(block.index)
                                onDoubleClicked: servers.toggle(block.index) // two quick taps are two taps
                                Keys.onReturnPressed: clicked()
                                Keys.onEnterPressed: clicked()
                                Keys.onRightPressed: if (!block.unfolded) servers.toggle(block.index)
                                Keys.onLeftPressed: if (block.unfolded) servers.toggle(block.index)
                                Keys.onUpPressed: ServerListKeys.move(locationRow, false)
                                Keys.onDownPressed: ServerListKeys.move(locationRow, true)
                                HoverHandler { cursorShape: Qt.PointingHandCursor }
                                FocusRing { spread: -3; radius: block.index === 0 ? 15 : 8 }

                                background: RowTint {
                                    roundTop: block.index === 0
                                    roundBottom: block.isLast && !block.unfolded
                                    color: locationRow.down ? "#eef6f0" : (block.unfolded ? "#f6faf7" : "transparent")
                                }
                                contentItem: Item {
                                    Rectangle {
                                        // Stands in while the flag loads or when it cannot be shown.
                                        anchors.fill: flag
                                        radius: 3
                                        color: "#e6ece8"
                                        visible: flag.status !== NetworkPicture.Ready
                                    }
                                    NetworkPicture {
                                        id: flag
                                        objectName: "locationFlag"
                                        x: 18
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 36
                                        height: 24
                                        source: block.image
                                        fillMode: NetworkPicture.Stretch
                                    }
                                    Text {
                                        objectName: "locationName"
                                        anchors.left: flag.right
                                        anchors.leftMargin: 14
                                        anchors.right: fold.left
                                        anchors.rightMargin: 12
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: block.name
                                        Accessible.ignored: true
                                        elide: Text.ElideRight
                                        color: Theme.contentOnSurface
                                        font.family: Theme.bodyFont
                                        font.pixelSize: 15
                                        font.bold: true
                                    }
                                    Item {
                                        id: fold
                                        anchors.right: parent.right
                                        anchors.rightMargin: 16
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 26
                                        height: 26
                                        Image {
                                            objectName: "foldedIndicator"
                                            anchors.centerIn: parent
                                            visible: !block.unfolded
                                            source: "qrc:/assets/down.svg"
                                            sourceSize: Qt.size(26, 26)
                                        }
                                        Icon {
                                            objectName: "unfoldedIndicator"
                                            anchors.centerIn: parent
                                            visible: block.unfolded
                                            name: "arrow_forward_ios"
                                            size: 16
                                            color: Theme.brandGreen
                                        }
                                    }
                                }
                            }

                            Repeater {
                                model: block.unfolded ? block.subServerNames : []
                                ServerItem {
                                    required property int index
                                    required property string modelData
                                    width: block.width
                                    text: modelData
                                    roundBottom: block.isLast && index === block.subServerNames.length - 1
                                    onTapped: servers.choose(block.index, index)
                                    onFoldRequested: {
                                        locationRow.forceActiveFocus(Qt.TabFocusReason)
                                        servers.toggle(block.index)
                                    }
                                }
                            }

                            Rectangle {
                                objectName: "locationDivider"
                                x: 16
                                width: parent.width - 32
                                height: 1
                                color: "#e3ebe5"
                            }
                        }
                    }
                }
            }
        }
    }
}
