import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumivane

// The installed applications, searchable, each with a switch that leaves it outside the VPN (kept
// in the user's settings, applied at once while connected and at every connect) and an action that
// starts it outside the VPN now.
Page {
    id: screen
    objectName: "excludedAppsScreen"

    background: Rectangle { color: "#f3f7f4" }
    Keys.onEscapePressed: Navigator.popScreen()
    Component.onCompleted: {
        ExcludedApps.searchText = ""
        ExcludedApps.reload()
        search.forceActiveFocus(Qt.TabFocusReason)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 16
        spacing: 12

        // Header: back button and title, as on the settings screen.
        Item {
            Layout.fillWidth: true
            implicitHeight: 48
            RoundButton {
                id: back
                objectName: "excludedAppsBack"
                width: 46
                height: 46
                padding: 0
                anchors.verticalCenter: parent.verticalCenter
                focusPolicy: Qt.StrongFocus
                Accessible.name: "Back"
                onClicked: Navigator.popScreen()
                background: Rectangle {
                    radius: 23
                    color: back.down ? "#e6f1e9" : "#ffffff"
                    border.width: back.activeFocus ? 2 : 1
                    border.color: back.activeFocus ? Theme.brandGreen : "#e1e8e3"
                }
                contentItem: Icon {
                    name: "arrow_back"
                    size: 22
                    color: Theme.brandGreen
                }
            }
            Text {
                objectName: "excludedAppsTitle"
                anchors.left: back.right
                anchors.leftMargin: 14
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Apps outside the VPN"
                color: Theme.brandGreen
                font.family: Theme.displayFont
                font.pixelSize: 22
                elide: Text.ElideRight
            }
        }

        Text {
            objectName: "excludedAppsIntro"
            Layout.fillWidth: true
            text: "Their traffic goes around the VPN and asks your network's DNS, even while the kill switch blocks everything else."
            wrapMode: Text.WordWrap
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 12
        }

        // Said once when this machine cannot leave applications out; the choices are kept anyway.
        Rectangle {
            objectName: "excludedAppsUnavailable"
            visible: !ExcludedApps.available
            Layout.fillWidth: true
            implicitHeight: unavailableText.implicitHeight + 20
            radius: 14
            color: "#fdecea"
            Text {
                id: unavailableText
                anchors.fill: parent
                anchors.margins: 10
                text: "Not available on this computer: " + ExcludedApps.unavailableReason
                wrapMode: Text.WordWrap
                color: Theme.messageError
                font.family: Theme.bodyFont
                font.pixelSize: 12
            }
        }

        TextField {
            id: search
            objectName: "appSearch"
            Layout.fillWidth: true
            placeholderText: "Search applications"
            leftPadding: 42
            font.family: Theme.bodyFont
            font.pixelSize: 14
            Material.accent: Theme.brandGreen
            Accessible.name: "Search applications"
            text: ExcludedApps.searchText
            onTextEdited: ExcludedApps.searchText = text
            Icon {
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                name: "search"
                size: 22
                color: Theme.contentOnSurfaceVariant
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.bottomMargin: 16
            radius: 20
            color: "#ffffff"
            border.width: 1
            border.color: "#e3ebe5"

            ListView {
                id: list
                objectName: "appList"
                anchors.fill: parent
                anchors.margins: 6
                clip: true
                model: ExcludedApps
                spacing: 0
                // Tab goes from row to row through each one's launch action and switch.
                activeFocusOnTab: false
                ScrollBar.vertical: ScrollBar {}
                delegate: ItemDelegate {
                    id: row
                    required property string desktopId
                    required property string name
                    required property string iconSource
                    required property bool excluded
                    objectName: "app_" + desktopId
                    width: ListView.view.width
                    text: name
                    Accessible.description: excluded ? "outside the VPN" : "in the VPN"
                    leftPadding: 10
                    rightPadding: 2
                    topPadding: 6
                    bottomPadding: 6
                    focusPolicy: Qt.NoFocus
                    background: Rectangle {
                        radius: 14
                        color: row.down ? "#eef5f0" : "transparent"
                    }
                    onClicked: ExcludedApps.setExcluded(desktopId, !excluded)
                    contentItem: RowLayout {
                        spacing: 12
                        Item {
                            implicitWidth: 36
                            implicitHeight: 36
                            Image {
                                id: picture
                                anchors.fill: parent
                                source: row.iconSource
                                sourceSize: Qt.size(72, 72)
                                fillMode: Image.PreserveAspectFit
                                asynchronous: true
                                visible: status === Image.Ready
                            }
                            Rectangle {
                                anchors.fill: parent
                                visible: picture.status !== Image.Ready
                                radius: 10
                                color: "#e6f2e9"
                                Icon {
                                    anchors.centerIn: parent
                                    name: "apps"
                                    size: 20
                                    color: Theme.brandGreen
                                }
                            }
                        }
                        Text {
                            objectName: row.objectName + "Name"
                            Layout.fillWidth: true
                            text: row.name
                            elide: Text.ElideRight
                            color: Theme.contentOnSurface
                            font.family: Theme.bodyFont
                            font.pixelSize: 14
                            font.weight: Font.Medium
                        }
                        ToolButton {
                            objectName: row.objectName + "Launch"
                            focusPolicy: Qt.StrongFocus
                            Accessible.name: "Launch outside the VPN"
                            ToolTip.visible: hovered || activeFocus
                            ToolTip.text: "Launch outside the VPN"
                            ToolTip.delay: 400
                            onClicked: ExcludedApps.launchOutside(row.desktopId)
                            contentItem: Icon {
                                name: "open_in_new"
                                size: 20
                                color: Theme.brandGreen
                            }
                        }
                        Switch {
                            objectName: row.objectName + "Switch"
                            topPadding: 0
                            bottomPadding: 0
                            Material.accent: Theme.brandGreen
                            focusPolicy: Qt.StrongFocus
                            checked: row.excluded
                            Accessible.name: row.name + " outside the VPN"
                            // The kept choice decides: the switch shows it again after each flip.
                            onToggled: {
                                const wanted = checked
                                checked = Qt.binding(() => row.excluded)
                                ExcludedApps.setExcluded(row.desktopId, wanted)
                            }
                        }
                    }
                }

                Text {
                    objectName: "noAppsMatch"
                    anchors.centerIn: parent
                    width: parent.width - 40
                    visible: list.count === 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: ExcludedApps.searchText === "" ? "No applications are installed for the desktop."
                                                          : "No application matches “" + ExcludedApps.searchText + "”."
                    color: Theme.contentOnSurfaceVariant
                    font.family: Theme.bodyFont
                    font.pixelSize: 13
                }
            }
        }
    }
}
