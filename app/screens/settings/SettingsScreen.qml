import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// The user's switches: the connection's protection, connecting at start, and the desktop. Each
// takes effect at once and is kept for the next start.
Page {
    id: screen
    objectName: "settingsScreen"

    background: Rectangle { color: "#f3f7f4" }
    Keys.onEscapePressed: Navigator.popScreen()
    Component.onCompleted: killSwitchRow.focusSwitch()

    component Card: Rectangle {
        default property alias rows: column.data
        property string heading
        Layout.fillWidth: true
        radius: 20
        color: "#ffffff"
        border.width: 1
        border.color: "#e3ebe5"
        implicitHeight: column.implicitHeight + 12
        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 6
            spacing: 0
        }
    }

    component Heading: Text {
        Layout.leftMargin: 6
        Layout.topMargin: 4
        color: Theme.brandGreen
        font.family: Theme.displayFont
        font.pixelSize: 16
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 64
        Layout.rightMargin: 10
        implicitHeight: 1
        color: "#e3ebe5"
    }

    Flickable {
        id: page
        anchors.fill: parent
        contentHeight: content.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: 20
            y: 16
            width: page.width - 40
            spacing: 10

            // Header: back button and title, as on the profile.
            Item {
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                implicitHeight: 48
                RoundButton {
                    id: back
                    objectName: "settingsBack"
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
                    objectName: "settingsTitle"
                    anchors.centerIn: parent
                    text: "Settings"
                    color: Theme.brandGreen
                    font.family: Theme.displayFont
                    font.pixelSize: 26
                    font.bold: true
                }
            }

            Heading { text: "Protection" }
            Card {
                objectName: "protectionCard"
                SettingRow {
                    id: killSwitchRow
                    objectName: "killSwitchRow"
                    glyph: "shield"
                    title: "Kill switch"
                    summary: "Blocks all traffic outside the VPN while you are connected, even when the tunnel drops."
                             + (UserSettings.guardChangesAtOnce ? "" : " A change applies from the next connection.")
                    isOn: UserSettings.killSwitch
                    onSwitched: on => UserSettings.killSwitch = on
                }
                // Where names are looked up, as the tunnel service tells it; asked again while the
                // screen is open, since a connect or a disconnect changes it.
                Text {
                    objectName: "dnsLine"
                    visible: text !== ""
                    Layout.fillWidth: true
                    Layout.leftMargin: 64
                    Layout.rightMargin: 12
                    Layout.bottomMargin: 10
                    text: DnsStatus.text
                    color: Theme.contentOnSurfaceVariant
                    font.family: Theme.bodyFont
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Timer {
                        interval: 2000
                        running: true
                        repeat: true
                        triggeredOnStart: true
                        onTriggered: DnsStatus.refresh()
                    }
                }
                Divider {}
                // Where the kill switch cannot let the local network through, the row says so
                // instead of offering a switch that would change nothing.
                SettingRow {
                    objectName: "allowLanRow"
                    glyph: "lan"
                    title: "Allow local network"
                    enabled: UserSettings.lanBesideKillSwitch
                    summary: UserSettings.lanBesideKillSwitch
                             ? "Keeps printers and other devices on your network reachable; DNS stays in the VPN."
                             : "Not on this system: the kill switch blocks your local network too. With the kill switch off, it stays reachable."
                    isOn: UserSettings.lanBesideKillSwitch && UserSettings.allowLan
                    onSwitched: on => UserSettings.allowLan = on
                }
                // The tunnel service fetches the page: only where it can.
                Divider { visible: UserSettings.signInCheckAvailable }
                SettingRow {
                    objectName: "portalProbeRow"
                    visible: UserSettings.signInCheckAvailable
                    glyph: "public"
                    title: "Check for sign-in pages"
                    summary: "Tells you when a hotel or airport network wants you to sign in first, by loading a check page outside the VPN."
                    isOn: UserSettings.portalProbe
                    onSwitched: on => UserSettings.portalProbe = on
                }
            }

            Heading { text: "Applications"; visible: ExcludedApps.supported }
            Card {
                objectName: "applicationsCard"
                visible: ExcludedApps.supported
                ItemDelegate {
                    id: excludedAppsRow
                    objectName: "excludedAppsRow"
                    Layout.fillWidth: true
                    text: "Apps outside the VPN"
                    Accessible.description: ExcludedApps.settingsSummary
                    topPadding: 10
                    bottomPadding: 12
                    leftPadding: 12
                    rightPadding: 10
                    focusPolicy: Qt.StrongFocus
                    background: Rectangle {
                        radius: 16
                        color: excludedAppsRow.down ? "#eef5f0" : "transparent"
                        border.width: excludedAppsRow.activeFocus ? 2 : 0
                        border.color: Theme.brandGreen
                    }
                    onClicked: Navigator.pushScreen("ExcludedAppsScreen")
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
                                name: "call_split"
                                size: 20
                                color: Theme.brandGreen
                            }
                        }
                        Text {
                            Layout.fillWidth: true
                            text: "Apps outside the VPN"
                            color: Theme.contentOnSurface
                            font.family: Theme.bodyFont
                            font.pixelSize: 15
                            font.weight: Font.Medium
                        }
                        Icon {
                            Layout.rowSpan: 2
                            name: "chevron_right"
                            size: 24
                            color: Theme.brandGreen
                        }
                        Text {
                            objectName: "excludedAppsRowSummary"
                            Layout.fillWidth: true
                            text: ExcludedApps.settingsSummary
                            wrapMode: Text.WordWrap
                            color: Theme.contentOnSurfaceVariant
                            font.family: Theme.bodyFont
                            font.pixelSize: 12
                        }
                    }
                }
            }

            Heading { text: "Connection" }
            Card {
                objectName: "connectionCard"
                SettingRow {
                    objectName: "connectOnStartRow"
                    glyph: "power_settings_new"
                    title: "Connect on start"
                    summary: "Connects to your selected location when Lumivane starts."
                    isOn: UserSettings.connectOnStart
                    onSwitched: on => UserSettings.connectOnStart = on
                }
            }

            Heading { text: "Desktop" }
            Card {
                objectName: "desktopCard"
                SettingRow {
                    objectName: "showTrayIconRow"
                    glyph: "push_pin"
                    title: "Show icon in tray"
                    summary: "Shows the connection in the tray, where closing the window leaves Lumivane running."
                    isOn: UserSettings.showTrayIcon
                    onSwitched: on => UserSettings.showTrayIcon = on
                }
                Divider {}
                SettingRow {
                    objectName: "startAtLoginRow"
                    glyph: "login"
                    title: "Start at login"
                    summary: "Starts Lumivane when you log in to your computer."
                    isOn: UserSettings.startAtLogin
                    onSwitched: on => UserSettings.startAtLogin = on
                }
            }
        }
    }
}
