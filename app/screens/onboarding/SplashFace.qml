import QtQuick
import Lumivane

// What the splash draws. Plain Qt Quick, so that start-up can put it on screen before the rest of
// the interface (the controls, the screen stack) has loaded; the onboarding screen wears it too.
Rectangle {
    gradient: Gradient {
        GradientStop { position: 0.0; color: Theme.primaryContainer }
        GradientStop { position: 1.0; color: Theme.background }
    }

    Column {
        anchors.top: parent.top
        anchors.topMargin: parent.height * 0.16
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 18

        Image {
            objectName: "onboardingLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/assets/Orvel 2.svg"
            sourceSize: Qt.size(132, 132)
        }
        Text {
            objectName: "onboardingTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Lumivane"
            font.family: Theme.displayFont
            font.pixelSize: 40
            color: Theme.contentOnPrimaryContainer
        }
        Text {
            objectName: "onboardingTagline"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Fast, Unbreakable & Invisible Browsing"
            font.family: Theme.bodyFont
            font.pixelSize: 15
            color: Theme.contentOnSurfaceVariant
        }
    }

    Image {
        objectName: "onboardingArtwork"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        source: "qrc:/assets/image 1 (3).svg"
        sourceSize.width: width
        fillMode: Image.PreserveAspectFit
    }

    Text {
        objectName: "onboardingVersion"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        text: "Version 1.0.0"
        font.family: Theme.bodyFont
        font.pixelSize: 13
        color: Theme.contentOnPrimary
    }
}
