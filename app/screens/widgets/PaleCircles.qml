import QtQuick
import Lumivane

// The sign-in screens' plain light background with two large pale circles partly off the edges.
Rectangle {
    color: "#fbfafc"
    clip: true

    Rectangle {
        width: 300
        height: 300
        radius: 150
        x: parent.width - 170
        y: -120
        color: Theme.paleCircle
    }
    Rectangle {
        width: 260
        height: 260
        radius: 130
        x: -150
        y: parent.height - 170
        color: Theme.paleCircle
    }
}
