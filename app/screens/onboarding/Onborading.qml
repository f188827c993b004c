import QtQuick
import QtQuick.Controls
import Lumivane

// The splash that opens every start.
Page {
    id: screen
    objectName: "onboardingScreen"
    Accessible.name: "Lumivane"
    padding: 0
    background: null

    // The splash's timer and what follows it; it stops with this screen.
    OnboardingFlow {}

    SplashFace {
        anchors.fill: parent
    }
}
