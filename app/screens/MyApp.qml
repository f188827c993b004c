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
        // Made from a component, so that the stack owns the splash and destroys it when it is replaced.
        initialItem: Component { Onborading {} }

        // A new screen in place of the current one slides in from the right edge while the old
        // one stays where it is beneath it.
        replaceEnter: Transition {
            NumberAnimation {
                property: "x"
                from: stack.width
                to: 0
                duration: 300
                easing.type: Easing.InOutCubic
            }
        }
        replaceExit: Transition {
            PauseAnimation { duration: 300 }
        }
    }

    // Messages raised for the user stay up across screen changes until their time is over.
    FrameMessageBar {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        z: 1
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
