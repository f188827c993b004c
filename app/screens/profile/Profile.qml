import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumivane

// Who is signed in: the picture, name, e-mail and role; without a session, an invitation to
// sign in.
Page {
    id: screen
    objectName: "profileScreen"
    Accessible.name: "Profile"

    ProfileViewModel {
        id: profile
        objectName: "profileViewModel"
    }
    Component.onCompleted: profile.start(screen)

    background: Rectangle { color: "#f3f7f4" }

    component Card: Rectangle {
        Layout.fillWidth: true
        radius: 20
        color: "#ffffff"
        border.width: 1
        border.color: "#e3ebe5"
    }

    // One line of the account card: icon, label and value.
    component InfoRow: RowLayout {
        id: row
        property string icon
        property string label
        property string value
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            width: 38
            height: 38
            radius: 11
            color: "#e6f2e9"
            Icon {
                anchors.centerIn: parent
                name: row.icon
                size: 20
                color: Theme.brandGreen
            }
        }
        Text {
            Layout.preferredWidth: 62 // the values line up
            text: row.label + ": "
            color: Theme.contentOnSurface
            font.family: Theme.bodyFont
            font.pixelSize: 14
            font.bold: true
        }
        Text {
            objectName: row.objectName + "Value"
            Layout.fillWidth: true
            text: row.value
            elide: Text.ElideRight
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 14
        }
    }

    Flickable {
        id: page
        anchors.fill: parent
        contentHeight: Math.max(height, content.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { Accessible.name: "Scroll profile" }

        ColumnLayout {
            id: content
            x: 20
            y: 16
            width: page.width - 40
            height: page.contentHeight - 48
            spacing: 22

            // Header: back button and title.
            Item {
                Layout.fillWidth: true
                implicitHeight: 48
                Rectangle {
                    objectName: "profileBack"
                    width: 46
                    height: 46
                    radius: 23
                    anchors.verticalCenter: parent.verticalCenter
                    color: backArea.down ? "#e6f1e9" : "#ffffff"
                    border.width: 1
                    border.color: "#e1e8e3"
                    Icon {
                        anchors.centerIn: parent
                        name: "arrow_back"
                        size: 22
                        color: Theme.brandGreen
                    }
                    TapTarget {
                        id: backArea
                        objectName: "profileBackTap"
                        text: "Back"
                        ringRadius: 26
                        onClicked: Navigator.popScreen()
                    }
                }
                Text {
                    objectName: "profileTitle"
                    anchors.centerIn: parent
                    text: "Profile"
                    color: Theme.brandGreen
                    font.family: Theme.displayFont
                    font.pixelSize: 26
                    font.bold: true
                }
            }

            // Signed in: the picture and the account card.
            Item {
                objectName: "profilePicture"
                visible: profile.isLoggedIn
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 140
                implicitHeight: 140
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    gradient: Gradient {
                        GradientStop { position: 0.0; color: "#43b05c" }
                        GradientStop { position: 1.0; color: Theme.brandGreen }
                    }
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 120
                    height: 120
                    radius: 60
                    color: "#ffffff"
                    Image {
                        objectName: "profileAvatarLogo"
                        anchors.centerIn: parent
                        visible: avatar.status !== NetworkPicture.Ready
                        source: "qrc:/assets/Orvel 3.svg"
                        sourceSize: Qt.size(112, 112)
                    }
                    NetworkPicture {
                        id: avatar
                        objectName: "profileAvatar"
                        anchors.centerIn: parent
                        width: 112
                        height: 112
                        source: profile.avatar
                        shape: NetworkPicture.Ellipse
                        fillMode: NetworkPicture.PreserveAspectCrop
                    }
                }
            }

            Card {
                objectName: "accountCard"
                visible: profile.isLoggedIn
                implicitHeight: account.implicitHeight + 44
                ColumnLayout {
                    id: account
                    anchors.fill: parent
                    anchors.margins: 22
                    spacing: 16
                    Text {
                        text: "Account Information"
                        color: Theme.brandGreen
                        font.family: Theme.displayFont
                        font.pixelSize: 18
                    }
                    InfoRow {
                        objectName: "profileName"
                        icon: "person"
                        label: "Name"
                        value: profile.name
                    }
                    InfoRow {
                        objectName: "profileEmail"
                        icon: "email"
                        label: "Email"
                        value: profile.email
                    }
                    InfoRow {
                        objectName: "profileRole"
                        icon: "verified_user"
                        label: "Role"
                        value: profile.role
                    }
                }
            }

            // Not signed in: the invitation.
            Card {
                objectName: "signInCard"
                visible: !profile.isLoggedIn
                Layout.topMargin: 24
                implicitHeight: invitation.implicitHeight + 56
                ColumnLayout {
                    id: invitation
                    anchors.fill: parent
                    anchors.margins: 28
                    spacing: 14
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        width: 84
                        height: 84
                        radius: 42
                        color: "#e3f2e6"
                        Icon {
                            anchors.centerIn: parent
                            name: "person"
                            size: 46
                            color: Theme.brandGreen
                        }
                    }
                    Text {
                        objectName: "signInTitle"
                        Layout.alignment: Qt.AlignHCenter
                        text: "You're not logged in"
                        color: Theme.brandGreen
                        font.family: Theme.displayFont
                        font.pixelSize: 20
                    }
                    Text {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: "Log in to see your profile and manage your account."
                        color: Theme.contentOnSurfaceVariant
                        font.family: Theme.bodyFont
                        font.pixelSize: 14
                    }
                    Button {
                        id: signIn
                        objectName: "signInButton"
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        implicitHeight: 50
                        text: "Log In / Sign Up"
                        onClicked: Navigator.pushScreen("Loginpage")
                        Accessible.name: text
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        contentItem: Text {
                            Accessible.ignored: true
                            text: signIn.text
                            color: "#ffffff"
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            font.family: Theme.bodyFont
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                        }
                        background: Rectangle {
                            radius: 14
                            color: signIn.down ? Qt.darker(Theme.brandGreen, 1.15) : Theme.brandGreen
                            FocusRing { target: signIn; radius: 17 }
                        }
                    }
                }
            }

            Item { Layout.fillHeight: true }

            // The product at the bottom.
            Column {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                Image {
                    anchors.horizontalCenter: parent.horizontalCenter
                    source: "qrc:/assets/Orvel 3.svg"
                    sourceSize: Qt.size(56, 56)
                }
                Text {
                    objectName: "profileProductName"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Lumivane"
                    color: Theme.brandGreen
                    font.family: Theme.displayFont
                    font.pixelSize: 22
                    font.bold: true
                }
            }
        }
    }
}
