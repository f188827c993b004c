#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QGuiApplication;

namespace lumivane::host {

// The tray icon on desktops whose panel docks only X11 (XEmbed) icons. Qt draws those with Qt
// Widgets, which the client does not link: the icon and its application live in a small library of
// our own (widgets_tray/) that the program loads only on such a desktop, so that everywhere else
// Widgets costs nothing.
class WidgetsTray
{
public:
    virtual ~WidgetsTray() = default;
    virtual void setIcon(const QIcon &icon) = 0;
    virtual void setToolTip(const QString &text) = 0;
};

// What the library offers.
struct WidgetsTrayLibrary
{
    // The application the program runs on that path (a QApplication).
    QGuiApplication *(*makeApplication)(int &argc, char **argv);
    // The icon with `entries` as its menu, shown at once; a click on the icon calls `activated`.
    WidgetsTray *(*makeTray)(const QList<QAction *> &entries, const QIcon &icon, const QString &toolTip,
                             std::function<void()> activated);
    // Whether a tray manager is there to dock the icon.
    bool (*trayAvailable)();
};

// Whether this start needs the Widgets tray: the display is X11, no StatusNotifierItem host is on
// the session bus, and an XEmbed tray manager owns the screen's tray selection. Asked before any Qt
// object exists; never waits long for the bus.
bool widgetsTrayWanted(const QStringList &arguments);

// Loads the library from `path` (or from beside the program when empty); the loaded one from then
// on, or null with `error` set.
const WidgetsTrayLibrary *loadWidgetsTrayLibrary(const QString &path, QString *error);
// The loaded library, null when this process uses the platform's own tray.
const WidgetsTrayLibrary *widgetsTrayLibrary();

} // namespace lumivane::host
