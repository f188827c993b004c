import QtQuick

// What the client's splash draws, with nothing around it.
Rectangle {
    gradient: Gradient {
        GradientStop { position: 0.0; color: "#ebddff" }
        GradientStop { position: 1.0; color: "#fffbff" }
    }
    Column {
        anchors.top: parent.top
        anchors.topMargin: parent.height * 0.16
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 18
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/floor/logo.svg"
            sourceSize: Qt.size(132, 132)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Lumivane"
            font.family: "Days One"
            font.pixelSize: 40
            color: "#250059"
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Fast, Unbreakable & Invisible Browsing"
            font.family: "Poppins"
            font.pixelSize: 15
            color: "#49454e"
        }
    }
}
