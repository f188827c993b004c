import QtQuick
import Lumivane

// "Or ... with" between two rules, then the Google and Apple bars. Only where those services exist.
Column {
    id: block

    property string caption
    property QtObject origin

    spacing: 16

    Row {
        width: block.width
        spacing: 12
        Rectangle {
            width: (block.width - label.width - 24) / 2
            height: 1
            anchors.verticalCenter: parent.verticalCenter
            color: "#d5d0db"
        }
        Text {
            id: label
            objectName: "socialCaption"
            text: block.caption
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 13
        }
        Rectangle {
            width: (block.width - label.width - 24) / 2
            height: 1
            anchors.verticalCenter: parent.verticalCenter
            color: "#d5d0db"
        }
    }

    OutlinedBar {
        objectName: "googleButton"
        width: block.width
        picture: "qrc:/assets/google (12).svg"
        text: "Continue with Google"
        onClicked: GoogleProvider.startSignInWithGoogle(block.origin)
    }

    OutlinedBar {
        objectName: "appleButton"
        width: block.width
        picture: "qrc:/assets/Apple.svg"
        text: "Continue with Apple ID"
        onClicked: AuthProvider.startAppleLogin(block.origin)
    }
}
