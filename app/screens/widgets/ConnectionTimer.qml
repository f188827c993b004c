import QtQuick
import QtQuick.Controls
import Lumivane

// How long the current connection has been up, as HH:MM:SS. Its clock ends with it.
Label {
    id: connectionTimer
    objectName: "connectionTimer"

    text: clock.text
    font.family: Theme.displayFont
    font.pixelSize: 40
    color: Theme.contentOnSurface
    horizontalAlignment: Text.AlignHCenter

    ConnectionTimerModel { id: clock }
}
