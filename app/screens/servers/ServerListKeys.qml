pragma Singleton
import QtQuick

// Up and Down in the server list: to the previous or next row of the list, and no further than
// the search above it.
QtObject {
    function move(from, forward) {
        const next = from.nextItemInFocusChain(forward)
        if (next && next !== from && (next.isListRow === true || (!forward && next.isListTop === true)))
            next.forceActiveFocus(Qt.TabFocusReason)
    }
}
