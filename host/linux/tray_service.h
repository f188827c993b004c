#pragma once

#include "host/linux/desktop_notifier.h"
#include "uiengine/event_channel.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

class QAction;
class QDBusServiceWatcher;
class QPlatformMenu;
class QPlatformMenuItem;
class QPlatformSystemTrayIcon;
class QWindow;

namespace lumivane::host {

// What the tray icon shows, kept whether or not the desktop has a tray to show it in.
class TrayIcon
{
public:
    QIcon icon() const { return m_icon; }
    QString toolTip() const { return m_toolTip; }

private:
    friend class TrayService;
    QIcon m_icon;
    QString m_toolTip;
};

// The tray icon and its menu, on the named tray channels of one messenger. The application
// decides what the icon says and what its connect/disconnect entry does; showing the window and
// quitting are the host's own. Where the desktop has no tray the icon stays off screen, the menu
// still exists, and closing the window ends the program as before.
//
// The icon and its menu go to the desktop through the platform's own tray (a StatusNotifierItem
// with its menu on D-Bus on Linux desktops), not through Qt Widgets: a widgets application and
// its library would cost the client about 3 MB for a menu that most sessions never open.
class TrayService : public QObject
{
    Q_OBJECT
public:
    // `window` is the main window the menu shows and that closing hides; it may go away first.
    TrayService(uiengine::Messenger *messenger, QWindow *window, QObject *parent = nullptr);
    ~TrayService() override;

    // True once the application asked for the icon, until it asks to remove it. The menu and its
    // entries exist from the first time it asked.
    bool isRequested() const { return m_requested; }
    const TrayIcon *icon() const { return m_requested ? &m_icon : nullptr; }
    // The menu's entries, in order, separators among them.
    const QList<QAction *> &entries() const { return m_entries; }
    QAction *statusEntry() const { return m_status; }
    QAction *showEntry() const { return m_show; }
    QAction *toggleEntry() const { return m_toggle; }
    QAction *quitEntry() const { return m_quit; }
    // Where desktop notifications go; tests hand in one on a bus of their own.
    void setNotifierForTesting(std::unique_ptr<DesktopNotifier> notifier) { m_notifier = std::move(notifier); }

    // Whether the desktop shows tray icons; tests decide it instead.
    static bool trayAvailable();
    static void setTrayAvailableForTesting(std::optional<bool> available);

    // The picture for a connection status text, at the usual tray sizes.
    static QIcon iconFor(const QString &status);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void makeMenu();
    QAction *addEntry(const QString &text);
    // Hands the icon and the menu to the desktop's tray, once it has one.
    void showOnDesktop();
    void removeFromDesktop();
    bool update(const QVariantMap &arguments);
    bool notify(const QVariantMap &arguments);
    void hideIcon();
    void showWindow();

    QPointer<QWindow> m_window;
    TrayIcon m_icon;
    QList<QAction *> m_entries;
    // The desktop's side, while it shows the icon: the icon, its menu and one item per entry.
    std::unique_ptr<QPlatformSystemTrayIcon> m_platformIcon;
    std::unique_ptr<QPlatformMenu> m_platformMenu;
    std::vector<std::unique_ptr<QPlatformMenuItem>> m_platformItems;
    QDBusServiceWatcher *m_trayWatcher = nullptr; // while waiting for a panel
    std::unique_ptr<DesktopNotifier> m_notifier; // made with the first notification
    QAction *m_status = nullptr;
    QAction *m_show = nullptr;
    QAction *m_toggle = nullptr;
    QAction *m_quit = nullptr;
    std::optional<uiengine::EventSink> m_sink;
    QString m_shownStatus;
    bool m_requested = false;
};

} // namespace lumivane::host
