import QtQuick
import QtQuick.Controls
import Lumivane

// A wide button of the account dialogs: filled, or outlined when `outlined`; pale and inert while
// disabled.
Button {
    id: button

    property color ground: Theme.brandGreen
    property color ink: "#ffffff"
    property bool outlined: false

    implicitHeight: 48
    leftPadding: 10
    rightPadding: 10
    font.family: Theme.bodyFont
    font.capitalization: Font.MixedCase
    font.pixelSize: 15
    font.weight: Font.DemiBold

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.outlined ? "#3f4543" : button.ink
        opacity: button.enabled ? 1 : 0.85
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 14
        color: button.outlined ? (button.down ? "#eef0ef" : "#ffffff")
                               : (button.down ? Qt.darker(button.ground, 1.12) : button.ground)
        opacity: button.enabled ? 1 : 0.35
        border.width: button.outlined ? 1.5 : 0
        border.color: "#d5dad7"
    }
}
