// The library the program loads on XEmbed-only desktops: a QApplication, and the tray icon and
// menu of Qt Widgets over the host's own entries.
#include "host/linux/widgets_tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

using lumivane::host::WidgetsTray;

class Tray final : public WidgetsTray
{
public:
    Tray(const QList<QAction *> &entries, const QIcon &icon, const QString &toolTip, std::function<void()> activated)
    {
        // The host's actions themselves: the menu follows their texts and states as they change.
        m_menu.addActions(entries);
        m_icon.setContextMenu(&m_menu);
        m_icon.setIcon(icon);
        m_icon.setToolTip(toolTip);
        QObject::connect(&m_icon, &QSystemTrayIcon::activated, &m_icon,
                         [activated = std::move(activated)](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                                 activated();
                         });
        m_icon.show();
    }
    void setIcon(const QIcon &icon) override { m_icon.setIcon(icon); }
    void setToolTip(const QString &text) override { m_icon.setToolTip(text); }

private:
    QMenu m_menu; // outlives the icon that refers to it
    QSystemTrayIcon m_icon;
};

QGuiApplication *makeApplication(int &argc, char **argv)
{
    return new QApplication(argc, argv);
}

WidgetsTray *makeTray(const QList<QAction *> &entries, const QIcon &icon, const QString &toolTip,
                      std::function<void()> activated)
{
    return new Tray(entries, icon, toolTip, std::move(activated));
}

const lumivane::host::WidgetsTrayLibrary kLibrary{makeApplication, makeTray, &QSystemTrayIcon::isSystemTrayAvailable};

} // namespace

extern "C" Q_DECL_EXPORT const lumivane::host::WidgetsTrayLibrary *lumivane_widgets_tray()
{
    return &kLibrary;
}
