import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumivane

// Sign-up: name, e-mail and password, with the password rule shown beside a check box. Nothing
// is checked here; the backend's answer decides.
Page {
    id: root
    objectName: "signupScreen"
    Accessible.name: "Sign Up"

    // Ticking it changes nothing else.
    property bool ruleTicked: false

    SignInOptions { id: options }
    Component.onCompleted: options.checkPlatform()

    background: PaleCircles {}

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.y + column.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        Column {
            id: column
            x: 28
            // Sits a little above the middle when it fits, and scrolls from the top when it does not.
            y: Math.max(20, (scroller.height - implicitHeight) * 0.42)
            width: scroller.width - 56
            spacing: 14

            Image {
                objectName: "signupLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                source: "qrc:/assets/Orvel 2.svg"
                sourceSize: Qt.size(80, 80)
            }

            Column {
                width: parent.width
                spacing: 4
                Text {
                    objectName: "signupTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Sign Up"
                    color: Theme.brandGreen
                    font.family: Theme.displayFont
                    font.pixelSize: 30
                }
                Text {
                    objectName: "signupSubtitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Create an account to continue! "
                    color: Theme.contentOnSurfaceVariant
                    font.family: Theme.bodyFont
                    font.pixelSize: 14
                }
            }

            CaptionTextField {
                objectName: "signupName"
                width: parent.width
                caption: "Username"
                hint: "Enter your Username"
                text: AuthProvider.signupName
                onEdited: text => AuthProvider.signupName = text
            }

            CaptionTextField {
                objectName: "signupEmail"
                width: parent.width
                caption: "Email"
                hint: "Enter your email"
                text: AuthProvider.signupEmail
                onEdited: text => AuthProvider.signupEmail = text
            }

            PasswordTextField {
                objectName: "signupPassword"
                width: parent.width
                text: AuthProvider.signupPassword
                onEdited: text => AuthProvider.signupPassword = text
            }

            Row {
                width: parent.width
                spacing: 2
                CheckBox {
                    objectName: "passwordRuleTick"
                    anchors.verticalCenter: parent.verticalCenter
                    leftPadding: 0
                    checked: root.ruleTicked
                    onToggled: root.ruleTicked = checked
                    Material.accent: Theme.brandGreen
                    Accessible.name: "Password rule"
                    Accessible.description: passwordRule.text
                }
                Text {
                    id: passwordRule
                    objectName: "passwordRule"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - x
                    wrapMode: Text.Wrap
                    text: "Password must be at least 8 character, uppercase,\nlowercase, and unique code like #%!"
                    color: Theme.linkDarkRed
                    font.family: Theme.bodyFont
                    font.pixelSize: 11
                    lineHeight: 1.1
                }
            }

            MainActionArea {
                objectName: "signupAction"
                width: parent.width
                label: "Sign Up"
                busy: AuthProvider.isLoading
                onClicked: AuthProvider.startRegisterUser(root)
            }

            Loader {
                objectName: "signupSocialBlock"
                width: parent.width
                active: options.showSocialSignIn
                visible: active
                sourceComponent: SocialSignInBlock {
                    caption: "Or Sign Up in with"
                    origin: root
                }
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                Text {
                    text: "Already have an account?"
                    color: Theme.contentOnSurfaceVariant
                    font.family: Theme.bodyFont
                    font.pixelSize: 14
                }
                Text {
                    objectName: "loginLink"
                    text: "Login"
                    color: Theme.linkDarkRed
                    font.family: Theme.bodyFont
                    font.pixelSize: 14
                    font.bold: true
                    Accessible.ignored: true
                    TapTarget {
                        objectName: "loginLinkTap"
                        anchors.margins: -8
                        ringSpread: -5
                        ringRadius: 6
                        text: "Login"
                        Accessible.role: Accessible.Link
                        onClicked: Navigator.pushScreen("Loginpage")
                    }
                }
            }
        }
    }
}
