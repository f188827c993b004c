import QtQuick

// The tint of a row in the rounded list card: it stays inside the card's border, and the first
// and last rows follow its rounded corners instead of covering them.
Rectangle {
    id: tint

    property bool roundTop: false
    property bool roundBottom: false
    property real cardRadius: 18
    property real cardBorder: 1

    anchors.fill: parent
    anchors.leftMargin: cardBorder
    anchors.rightMargin: cardBorder
    anchors.topMargin: roundTop ? cardBorder : 0
    anchors.bottomMargin: roundBottom ? cardBorder : 0
    radius: roundTop || roundBottom ? cardRadius - cardBorder : 0
    Accessible.ignored: true

    // Square again the corners that do not meet the card's.
    Rectangle {
        visible: tint.radius > 0 && !tint.roundBottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: tint.radius
        color: tint.color
    }
    Rectangle {
        visible: tint.radius > 0 && !tint.roundTop
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: tint.radius
        color: tint.color
    }
}
