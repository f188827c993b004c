import QtQuick
import QtQuick.Controls
import Lumivane

// "Customtextfield": a caption over a single-line text input. The text belongs to the owner:
// bind `text` to it and write `edited` back, so each side shows the other's changes at once.
Column {
    id: control
    objectName: "customtextfield"

    property string caption
    property string hint
    property string text
    signal edited(string text)

    spacing: 6

    Text {
        objectName: control.objectName + "Caption"
        text: control.caption
        color: Theme.brandGreen
        font.family: Theme.bodyFont
        font.pixelSize: 13
        font.bold: true
        Accessible.ignored: true // the field below carries it as its name
    }

    FieldBox {
        objectName: control.objectName + "Input"
        width: control.width
        text: control.text
        placeholderText: control.hint
        Accessible.name: control.caption
        onTextEdited: control.edited(text)
    }
}
