pragma Singleton
import QtQuick

// Up and Down in the server list: to the previous or next row of the list, and no further.
QtObject {
    function move(from, forward) {
        const next = from.nextItemInFocusChain(forward)
        if (next && next !== from && next.isListRow === true)
            next.forceActiveFocus(Qt.TabFocusReason)
    }
}
