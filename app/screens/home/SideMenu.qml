import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// The home screen's side menu: the account, the settings, the privacy policy, a problem report,
// account deletion for a signed-in user, and sign-out at the bottom.
Drawer {
    id: menu
    objectName: "sideMenu"

    property bool showsDeleteAccount
    // Where the keyboard focus goes back to when the menu closes (the menu button), while the
    // screen beneath is still the one shown.
    property Item returnFocusTo
    property bool screenIsActive: true
    signal myAccount()
    signal settings()
    signal privacyPolicy()
    signal reportProblem()
    signal deleteAccount()
    signal signOut()

    readonly property color lineColor: Theme.brandGreen

    width: 300
    edge: Qt.LeftEdge
    dragMargin: 0 // opened by the menu button only
    focus: true

    onOpened: myAccount.forceActiveFocus(KeyboardUse.active ? Qt.TabFocusReason : Qt.PopupFocusReason)
    // Closes without sliding out: under a dialog that has just opened, the slide could stop one
    // pixel short and leave the menu's edge showing down the window.
    function closeAtOnce() {
        const slide = exit
        exit = null
        close()
        exit = slide
    }

    // Before an entry opens another screen: the focus to come back to is the menu button's.
    function handFocusBack() {
        if (returnFocusTo)
            returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
    }
    onClosed: {
        if (returnFocusTo && screenIsActive)
            returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
    }
    background: Rectangle { color: "#ffffff" }

    component Line: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        implicitHeight: 1
        color: menu.lineColor
        opacity: 0.55
    }

    component Entry: ItemDelegate {
        id: entry
        property string glyph
        property color tint: Theme.brandGreen
        Layout.fillWidth: true
        implicitHeight: 58
        leftPadding: 24
        Accessible.role: Accessible.MenuItem
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        Keys.onUpPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
        Keys.onDownPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        FocusRing { spread: -2; radius: 6 }
        // A plain tint instead of the style's ripple: the ripple of the entry that opened a dialog
        // was left behind as a faint disc over the menu's header.
        hoverEnabled: true
        background: Rectangle {
            color: entry.down ? Qt.rgba(entry.tint.r, entry.tint.g, entry.tint.b, 0.12)
                              : entry.hovered ? Qt.rgba(entry.tint.r, entry.tint.g, entry.tint.b, 0.05) : "transparent"
        }
        contentItem: Row {
            spacing: 16
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 36
                radius: 10
                color: Qt.rgba(entry.tint.r, entry.tint.g, entry.tint.b, 0.10)
                Icon {
                    anchors.centerIn: parent
                    name: entry.glyph
                    size: 21
                    color: entry.tint
                }
            }
            Text {
                objectName: entry.objectName + "Text"
                Accessible.ignored: true
                anchors.verticalCenter: parent.verticalCenter
                text: entry.text
                color: entry.tint === Theme.brandGreen ? Theme.contentOnSurface : entry.tint
                font.family: Theme.bodyFont
                font.pixelSize: 15
                font.weight: Font.Medium
            }
        }
    }

    // A drawer is no item: the menu's role and name go on the item that holds its entries.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Accessible.role: Accessible.PopupMenu
        Accessible.name: "Menu"

        RowLayout {
            objectName: "sideMenuHeader"
            Layout.topMargin: 36
            Layout.leftMargin: 24
            Layout.bottomMargin: 24
            spacing: 12
            Image {
                source: "qrc:/assets/Orvel 2.svg"
                sourceSize: Qt.size(48, 48)
            }
            Text {
                objectName: "sideMenuTitle"
                text: "Lumivane"
                color: Theme.brandGreen
                font.family: Theme.displayFont
                font.pixelSize: 24
            }
        }

        Line {}
        Entry {
            id: myAccount
            objectName: "myAccountEntry"
            text: "My Account"
            glyph: "person"
            onClicked: {
                menu.handFocusBack()
                menu.myAccount()
            }
        }
        Line {}
        Entry {
            objectName: "settingsEntry"
            text: "Settings"
            glyph: "settings"
            onClicked: {
                menu.handFocusBack()
                menu.settings()
            }
        }
        Line {}
        Entry {
            objectName: "privacyPolicyEntry"
            text: "Orvel Privacy Policy"
            glyph: "privacy_tip"
            onClicked: {
                menu.handFocusBack()
                menu.privacyPolicy()
            }
        }
        Line {}
        Entry {
            objectName: "reportProblemEntry"
            text: "Report a problem"
            glyph: "bug_report"
            onClicked: menu.reportProblem()
        }
        Line {
            objectName: "deleteAccountLine"
            visible: menu.showsDeleteAccount
        }
        Entry {
            objectName: "deleteAccountEntry"
            visible: menu.showsDeleteAccount
            text: "Delete Account"
            glyph: "delete"
            tint: "#d32f2f"
            onClicked: menu.deleteAccount()
        }
        Line {}

        Item { Layout.fillHeight: true }

        Column {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 36
            spacing: 8

            Image {
                id: signOutPicture
                objectName: "signOutPicture"
                anchors.horizontalCenter: parent.horizontalCenter
                source: "qrc:/assets/image 2.svg"
                sourceSize: Qt.size(64, 64)
                scale: signOutArea.down ? 0.94 : 1.0
                TapTarget {
                    id: signOutArea
                    objectName: "signOutButton"
                    text: "Sign Out"
                    ringRadius: width / 2 + 3
                    Accessible.role: Accessible.MenuItem
                    Keys.onUpPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
                    onClicked: menu.signOut()
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Sign Out"
                Accessible.ignored: true // the picture above carries it as its name
                color: Theme.captionGrey
                font.family: Theme.bodyFont
                font.pixelSize: 13
            }
        }
    }
}
