import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumivane

// Sign-in: e-mail and password, the guest option, and the ways to sign-up and password reset.
// The texts typed here belong to AuthProvider.
Page {
    id: root
    objectName: "loginScreen"
    Accessible.name: "Login"

    // Ticking it changes nothing else.
    property bool rememberMe: false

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
            y: Math.max(24, (scroller.height - implicitHeight) * 0.42)
            width: scroller.width - 56
            spacing: 16

            Image {
                objectName: "loginLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                source: "qrc:/assets/Orvel 2.svg"
                sourceSize: Qt.size(112, 112)
            }

            Text {
                objectName: "loginTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Login"
                color: Theme.brandGreen
                font.family: Theme.displayFont
                font.pixelSize: 32
            }

            CaptionTextField {
                objectName: "loginEmail"
                width: parent.width
                caption: "Email"
                hint: "Enter your email"
                text: AuthProvider.loginEmail
                onEdited: text => AuthProvider.loginEmail = text
            }

            PasswordTextField {
                objectName: "loginPassword"
                width: parent.width
                text: AuthProvider.loginPassword
                onEdited: text => AuthProvider.loginPassword = text
            }

            Item {
                width: parent.width
                height: 32

                Row {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    CheckBox {
                        id: remember
                        objectName: "rememberMe"
                        anchors.verticalCenter: parent.verticalCenter
                        leftPadding: 0
                        checked: root.rememberMe
                        onToggled: root.rememberMe = checked
                        Material.accent: Theme.brandGreen
                        Accessible.name: "Remember me"
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        Accessible.ignored: true
                        text: "Remember me"
                        color: Theme.contentOnSurfaceVariant
                        font.family: Theme.bodyFont
                        font.pixelSize: 13
                    }
                }

                Text {
                    objectName: "forgotPasswordLink"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Forgot Password ?"
                    color: Theme.contentOnSurface
                    font.family: Theme.bodyFont
                    font.pixelSize: 13
                    font.bold: true
                    Accessible.ignored: true
                    TapTarget {
                        objectName: "forgotPasswordLinkTap"
                        anchors.margins: -8
                        ringSpread: -5
                        ringRadius: 6
                        text: "Forgot Password"
                        Accessible.role: Accessible.Link
                        onClicked: Navigator.pushScreen("Forget")
                    }
                }
            }

            MainActionArea {
                objectName: "loginAction"
                width: parent.width
                label: "Login"
                busy: AuthProvider.isLoading
                onClicked: AuthProvider.startLoginUser(root)
            }

            Loader {
                objectName: "loginSocialBlock"
                width: parent.width
                active: options.showSocialSignIn
                visible: active
                sourceComponent: SocialSignInBlock {
                    caption: "Or Login in with"
                    origin: root
                }
            }

            OutlinedBar {
                objectName: "guestButton"
                width: parent.width
                iconName: "person_outline"
                text: "Continue with Guest"
                onClicked: AuthProvider.startContinueAsGuest(root)
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                Text {
                    text: "Don't have an account?"
                    color: Theme.contentOnSurfaceVariant
                    font.family: Theme.bodyFont
                    font.pixelSize: 14
                }
                Text {
                    objectName: "signUpLink"
                    text: "Sign Up"
                    color: Theme.linkDarkRed
                    font.family: Theme.bodyFont
                    font.pixelSize: 14
                    font.bold: true
                    Accessible.ignored: true
                    TapTarget {
                        objectName: "signUpLinkTap"
                        anchors.margins: -8
                        ringSpread: -5
                        ringRadius: 6
                        text: "Sign Up"
                        Accessible.role: Accessible.Link
                        onClicked: Navigator.pushScreen("Signup")
                    }
                }
            }
        }
    }
}
