import QtQuick
import QtQuick.Controls
import Lumivane

// A screen's main button: a CustomButton inside a tap area. While `busy`, a small black progress
// mark stands in for the button, inside the same tap area, so a tap still starts the action.
AbstractButton {
    id: area

    property string label
    property bool busy

    implicitHeight: 54
    padding: 0
    text: label
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.description: busy ? "Working" : ""
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    onDoubleClicked: clicked() // a second tap while busy starts the action again

    background: null
    contentItem: Item {
        CustomButton {
            objectName: area.objectName + "Button"
            anchors.fill: parent
            visible: !area.busy
            label: area.label
            opacity: area.down ? 0.85 : 1
        }

        BusyMark {
            objectName: area.objectName + "Progress"
            anchors.centerIn: parent
            width: 30
            height: 30
            visible: area.busy
        }
    }

    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing { radius: 17 }
}
