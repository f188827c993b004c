#pragma once

#include "host/linux/desktop_notifier.h"
#include "uiengine/event_channel.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace lumivane::host {

// The tray icon and its menu, on the named tray channels of one messenger. The application
// decides what the icon says and what its connect/disconnect entry does; showing the window and
// quitting are the host's own. Where the desktop has no tray the icon stays off screen, the menu
// still exists, and closing the window ends the program as before.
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
    QSystemTrayIcon *icon() const { return m_icon.get(); }
    QMenu *menu() const { return m_menu.get(); }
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
    bool update(const QVariantMap &arguments);
    bool notify(const QVariantMap &arguments);
    void hideIcon();
    void showWindow();

    QPointer<QWindow> m_window;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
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
