import QtQuick
import QtQuick.Controls
import Lumivane

// "CustomTextField": the password input. Typed characters are drawn as "•" until the eye is
// pressed. The text belongs to the owner, as with the captioned field.
Column {
    id: control
    objectName: "passwordField"

    property string text
    // Takes the current text and answers an error text, or nothing when the text passes.
    property var validationRule: null
    // Starts hidden each time the field is made.
    property bool obscured: true
    readonly property string errorText: error.text
    signal edited(string text)

    spacing: 6

    // Shows the rule's answer under the input; the screens here never ask for it.
    function validate() {
        const problem = validationRule ? validationRule(text) : ""
        error.text = problem ? problem : ""
        return !problem
    }

    Text {
        objectName: control.objectName + "Caption"
        text: "Password"
        color: Theme.brandGreen
        font.family: Theme.bodyFont
        font.pixelSize: 13
        font.bold: true
        Accessible.ignored: true // the field below carries it as its name
    }

    FieldBox {
        id: input
        objectName: control.objectName + "Input"
        width: control.width
        rightPadding: 52
        text: control.text
        placeholderText: "Enter your password"
        echoMode: control.obscured ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        Accessible.name: "Password"
        onTextEdited: control.edited(text)

        AbstractButton {
            objectName: control.objectName + "Toggle"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.rightMargin: 6
            width: 44
            height: 44
            // After the input in the Tab order; a click on it leaves the focus in the input.
            focusPolicy: Qt.TabFocus
            text: control.obscured ? "Show password" : "Hide password"
            Accessible.role: Accessible.Button
            Accessible.name: text
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: control.obscured = !control.obscured
            contentItem: Icon {
                objectName: control.objectName + "ToggleIcon"
                name: control.obscured ? "visibility_off" : "visibility"
                size: 22
                color: "#77727d"
            }
            background: null
            FocusRing { radius: 12; spread: -2 }
        }
    }

    Text {
        id: error
        objectName: control.objectName + "Error"
        visible: text.length > 0
        color: Theme.error
        font.family: Theme.bodyFont
        font.pixelSize: 12
    }
}
