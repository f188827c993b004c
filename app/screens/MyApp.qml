import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumivane

// The root of the interface: theme, locale, and the one screen stack the navigator drives.
Item {
    id: root
    objectName: "myApp"
    readonly property string title: "Lumivane"
    // Whether the keyboard is in use is read from the input that reaches the window.
    // The popups' overlay filters the window's pointer input and keeps what it handles, so it is
    // made first and the watch goes in after it.
    readonly property var shownIn: Window.window
    onShownInChanged: {
        if (shownIn && Overlay.overlay)
            KeyboardUse.watch(shownIn)
    }

    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.contentOnSurface

    Component.onCompleted: {
        Qt.uiLanguage = "en-US"
        Navigator.attach(root)
        if (Window.window && Overlay.overlay)
            KeyboardUse.watch(Window.window)
    }

    // Where the keyboard focus was on each screen below the current one, so that coming back puts
    // it where it was.
    property var focusBelow: []

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        focus: true

        // Each new screen takes the keyboard focus (the first Tab goes to its first control); a
        // screen shown again gets back the control that had it.
        property int lastDepth: 0
        onCurrentItemChanged: {
            const item = currentItem
            if (!item)
                return
            let back = null
            if (depth > lastDepth && lastDepth > 0)
                root.focusBelow.push(root.Window.activeFocusItem)
            else if (depth < lastDepth)
                back = root.focusBelow.pop() ?? null
            else if (depth === 1)
                root.focusBelow = []
            lastDepth = depth
            pendingFocus = back && root.isInside(back, item) ? back : item
            // A screen's controls may stay disabled until it has slid in: focus waits for that.
            if (!busy)
                givePendingFocus()
        }
        property Item pendingFocus
        onBusyChanged: {
            if (busy)
                return
            givePendingFocus()
            Navigator.screenSettled()
        }
        function givePendingFocus() {
            const target = pendingFocus
            pendingFocus = null
            if (!target || !currentItem)
                return
            if (target.visible && target.enabled)
                target.forceActiveFocus(Qt.OtherFocusReason)
            else
                currentItem.forceActiveFocus(Qt.OtherFocusReason)
        }

        // Escape goes back from a screen pushed on top of another (a screen may do it its own way).
        Keys.onEscapePressed: event => {
            if (depth < 2 || busy) {
                event.accepted = false
                return
            }
            if (typeof currentItem.goBack === "function")
                currentItem.goBack()
            else
                Navigator.popScreen()
        }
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

    function isInside(item, ancestor) {
        for (let at = item; at; at = at.parent) {
            if (at === ancestor)
                return true
        }
        return false
    }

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
