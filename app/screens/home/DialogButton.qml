import QtQuick
import QtQuick.Controls
import Lumivane

// A wide button of the account dialogs: filled, or outlined when `outlined`; pale and inert while
// disabled, with its label still readable.
Button {
    id: button

    property color ground: Theme.brandGreen
    property color ink: "#ffffff"
    property bool outlined: false
    property color disabledGround: Theme.paleRed
    property color disabledInk: Theme.paleRedText

    implicitHeight: 48
    leftPadding: 10
    rightPadding: 10
    font.family: Theme.bodyFont
    font.capitalization: Font.MixedCase
    font.pixelSize: 15
    font.weight: Font.DemiBold
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: button.text
        font: button.font
        color: !button.enabled ? button.disabledInk : (button.outlined ? "#3f4543" : button.ink)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
    background: Rectangle {
        radius: 14
        color: !button.enabled ? button.disabledGround
                               : button.outlined ? (button.down ? "#eef0ef" : "#ffffff")
                                                 : (button.down ? Qt.darker(button.ground, 1.12) : button.ground)
        border.width: button.outlined ? 1.5 : 0
        border.color: "#d5dad7"
        FocusRing { target: button; radius: 17 }
    }
}
