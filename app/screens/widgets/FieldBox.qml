import QtQuick
import QtQuick.Controls
import Lumivane

// The input box the text fields share: rounded, lightly tinted, thin outline; stronger outline
// while it has the focus. No underline.
TextField {
    id: field

    leftPadding: 16
    rightPadding: 16
    topPadding: 0
    bottomPadding: 0
    implicitHeight: 52
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true
    font.family: Theme.bodyFont
    font.pixelSize: 15
    color: Theme.contentOnSurface
    placeholderTextColor: Theme.placeholderText
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.contentOnSurface
    Accessible.role: Accessible.EditableText
    Accessible.description: placeholderText

    background: Rectangle {
        radius: 12
        color: Theme.fieldTint
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.activeFocus ? Theme.brandGreen : Theme.fieldOutline
    }
}
