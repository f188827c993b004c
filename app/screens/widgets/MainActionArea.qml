import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumivane

// A screen's main button: a CustomButton inside a tap area. While `busy`, a small black progress
// indicator stands in for the button, inside the same tap area, so a tap still starts the action.
MouseArea {
    id: area

    property string label
    property bool busy

    implicitHeight: 54
    cursorShape: Qt.PointingHandCursor

    CustomButton {
        objectName: area.objectName + "Button"
        anchors.fill: parent
        visible: !area.busy
        label: area.label
        opacity: area.pressed ? 0.85 : 1
    }

    BusyIndicator {
        objectName: area.objectName + "Progress"
        anchors.centerIn: parent
        width: 36
        height: 36
        visible: area.busy
        running: area.busy
        Material.accent: "#000000"
    }
}
