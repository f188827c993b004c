import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumivane

// The root of the interface: theme, locale, and the one screen stack the navigator drives.
Item {
    id: root
    objectName: "myApp"
    readonly property string title: "Lumivane"

    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.contentOnSurface

    Component.onCompleted: {
        Qt.uiLanguage = "en-US"
        Navigator.attach(root)
    }

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        initialItem: Onborading {}
    }

    // The navigator's moves. Screens are named by their QML file.
    function pushScreen(url, properties) { stack.push(url, properties) }
    function replaceScreen(url, properties) { stack.replace(stack.currentItem, url, properties) }
    function replaceAllScreens(url, properties) { stack.replace(null, url, properties) }
    function popScreen() { stack.pop() }

    function openDialog(url, properties) {
        const component = Qt.createComponent(url)
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return false
        }
        const dialog = component.createObject(root, properties)
        if (!dialog)
            return false
        dialog.open()
        return true
    }
}
