import QtQuick
import QtQuick.Controls
import Lumivane

// Password reset: the e-mail (the same text as on the sign-in screen) and a request for the link.
Page {
    id: root
    objectName: "forgetScreen"
    Accessible.name: "Forgot Password?"

    background: PaleCircles {
        Image {
            objectName: "forgetArtwork"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: -30
            source: "qrc:/assets/Orvel 3.svg"
            sourceSize: Qt.size(300, 300)
            opacity: 0.9
        }
    }

    AbstractButton {
        objectName: "forgetBack"
        x: 16
        y: 16
        width: 44
        height: 44
        text: "Back"
        Accessible.role: Accessible.Button
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: Navigator.popScreen()
        background: Rectangle {
            radius: 12
            color: parent.down ? "#e6e3ea" : "#ffffff"
            border.width: 1
            border.color: Theme.cardBorder
            FocusRing { target: parent.parent; radius: 15 }
        }
        contentItem: Icon {
            name: "arrow_back"
            size: 22
            color: Theme.contentOnSurface
        }
    }

    Column {
        id: column
        x: 28
        y: 110
        width: parent.width - 56
        spacing: 18

        Text {
            objectName: "forgetTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Forgot Password?"
            color: Theme.brandGreen
            font.family: Theme.displayFont
            font.pixelSize: 28
        }

        Text {
            objectName: "forgetExplanation"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Please enter your email we will send you \npassword reset link to your email."
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 14
            lineHeight: 1.15
        }

        CaptionTextField {
            objectName: "forgetEmail"
            width: parent.width
            caption: "Email"
            hint: "Enter your email"
            text: AuthProvider.loginEmail
            onEdited: text => AuthProvider.loginEmail = text
        }

        MainActionArea {
            objectName: "forgetAction"
            width: parent.width
            label: "Submit"
            busy: AuthProvider.isLoading
            onClicked: AuthProvider.startForgotPassword(root)
        }

        Text {
            objectName: "backToLoginLink"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Back to Login ?"
            color: Theme.linkRed
            font.family: Theme.bodyFont
            font.pixelSize: 14
            font.weight: Font.DemiBold
            Accessible.ignored: true
            TapTarget {
                objectName: "backToLoginLinkTap"
                anchors.margins: -8
                ringSpread: -5
                ringRadius: 6
                text: "Back to Login"
                Accessible.role: Accessible.Link
                onClicked: Navigator.popScreen()
            }
        }
    }
}
