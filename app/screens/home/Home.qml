import QtQuick
import QtQuick.Controls
import Lumivane

// Stands in for the home screen until it is built.
Page {
    objectName: "homeScreen"
    Label {
        anchors.centerIn: parent
        text: "Home"
        font.family: Theme.displayFont
        font.pixelSize: 32
    }
}
