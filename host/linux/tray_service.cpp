/*
 * Keeps a tray icon and its menu in step with the connection, and answers the application module's
 * calls about them. Calls come in on a method channel; choosing the connect entry goes back out on
 * an event channel, through m_sink. An update first stores texts and picture in m_entries and
 * m_icon, then showOnDesktop copies them into the platform's own icon, menu and items, so what was
 * stored before a panel appeared is shown once it does. m_requested, set by update and cleared by
 * hideIcon, gates the late showing, the notifications and the hiding of the window on close.
 */
#include "host/linux/tray_service.h"

#include "host/linux/host_window.h"
#include "host/linux/native_services.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>
#include <QWindow>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformmenu.h>
#include <qpa/qplatformsystemtrayicon.h>
#include <qpa/qplatformtheme.h>

namespace lumivane::host {
namespace {

namespace names = uiengine::services::tray;
using uiengine::MethodResult;

// Panels that show StatusNotifierItems register this service.
const QString kTrayWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

bool trayWatcherRunning()
{
    // The interface may be null when there is no session bus; that counts as no panel.
    const QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(kTrayWatcher);
}

// Empty means the desktop is asked. A value replaces the answer of trayAvailable and also makes
// update skip showOnDesktop, for every service in the process.
std::optional<bool> &availableForTesting()
{
    static std::optional<bool> available;
    return available;
}

// A dot in the lower right corner tells the state at a glance; no dot while disconnected, when
// the picture is also greyed, as idle tray icons are.
enum class Look { Idle, Busy, Up, Failed };

// The whole text must match, in any case: "connected" gives Up. Empty or unknown text falls
// through to Idle and so gets the grey picture.
Look lookFor(const QString &status)
{
    if (status.compare(QLatin1String("Connected"), Qt::CaseInsensitive) == 0)
        return Look::Up;
    if (status.compare(QLatin1String("Connecting"), Qt::CaseInsensitive) == 0 ||
        status.compare(QLatin1String("Disconnecting"), Qt::CaseInsensitive) == 0)
        return Look::Busy;
    if (status.compare(QLatin1String("Error"), Qt::CaseInsensitive) == 0)
        return Look::Failed;
    return Look::Idle;
}

QImage render(QSvgRenderer &artwork, int size, Look look)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    artwork.render(&painter, QRectF(0, 0, size, size));
    if (look == Look::Idle) {
        // The painter has to let go of the image before its pixels are edited directly.
        painter.end();
        for (int y = 0; y < size; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < size; ++x) {
                // The colours are already multiplied by alpha, and a weighted mean of them cannot
                // exceed it, so the pixel stays valid: red 128 at alpha 128 becomes grey 44 at
                // alpha 128.
                const int grey = qGray(line[x]);
                line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
            }
        }
        return image;
    }
    const QColor colour = look == Look::Up     ? QColor(0x1f, 0xa8, 0x4f)
                          : look == Look::Busy ? QColor(0xff, 0x77, 0x00)
                                               : QColor(0xe0, 0x26, 0x2b);
    // The dot scales with the picture: at 16 pixels it is 7.36 wide and starts at 8.64, with an
    // outline of 1; at 64 it is 29.44 wide with an outline of 4.
    const qreal diameter = size * 0.46;
    const QRectF dot(size - diameter, size - diameter, diameter, diameter);
    painter.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
    painter.setBrush(colour);
    // Pulled in by half of a one-pixel pen, so that at 16 pixels the outline is not cut off at the
    // picture's edge.
    painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
    return image;
}

} // namespace

TrayService::TrayService(uiengine::Messenger *messenger, QWindow *window, QObject *parent)
    : QObject(parent), m_window(window)
{
    if (m_window)
        m_window->installEventFilter(this);

    // The handlers hold a QPointer instead of a bare this, because a call may arrive after the
    // service is destroyed; it then gets the no-tray failure. Every branch must call respond once,
    // or the caller is left without an answer.
    uiengine::MethodChannel(messenger, QString::fromLatin1(uiengine::services::kTray))
        .setCallHandler(
            [self = QPointer(this)](const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond) {
                if (!self) {
                    respond(MethodResult::failure(QStringLiteral("no-tray"), QStringLiteral("the tray is gone")));
                } else if (method == QLatin1String(names::kUpdate)) {
                    respond(MethodResult::success(self->update(arguments.toMap())));
                } else if (method == QLatin1String(names::kNotify)) {
                    respond(MethodResult::success(self->notify(arguments.toMap())));
                } else if (method == QLatin1String(names::kHide)) {
                    self->hideIcon();
                    respond(MethodResult::success());
                } else {
                    respond(MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method));
                }
            });
    // The sink exists only between listen and cancel, so code that sends events has to check it
    // first.
    uiengine::EventChannel(messenger, QString::fromLatin1(uiengine::services::kTrayActions))
        .setStreamHandler({
            [self = QPointer(this)](const QVariant &, uiengine::EventSink sink) -> std::optional<uiengine::MethodError> {
                if (self)
                    self->m_sink = sink;
                return std::nullopt;
            },
            [self = QPointer(this)] {
                if (self)
                    self->m_sink.reset();
            },
        });
}

TrayService::~TrayService()
{
    // Done explicitly because the members' own destruction runs in reverse order of declaration:
    // items first, then the menu, then the icon that still refers to them.
    removeFromDesktop();
}

QAction *TrayService::addEntry(const QString &text)
{
    // The service owns the action as its parent; m_entries only records the order.
    auto *entry = new QAction(text, this);
    m_entries << entry;
    return entry;
}

void TrayService::makeMenu()
{
    // Built once and kept even through hideIcon, so the pointers given out by the accessors and
    // the connections below stay valid.
    if (!m_entries.isEmpty())
        return;
    m_status = addEntry(QString());
    m_status->setEnabled(false);
    addEntry(QString())->setSeparator(true);
    m_show = addEntry(QStringLiteral("Show Lumivane"));
    m_toggle = addEntry(QStringLiteral("Connect"));
    addEntry(QString())->setSeparator(true);
    m_quit = addEntry(QStringLiteral("Quit"));
    connect(m_show, &QAction::triggered, this, &TrayService::showWindow);
    connect(m_quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });
    connect(m_toggle, &QAction::triggered, this, [this] {
        // The confirmation a disconnect asks for appears in the window.
        showWindow();
        // With nobody listening the choice only shows the window. The label is not switched here;
        // it changes with the next update from the application.
        if (m_sink)
            m_sink->success(QString::fromLatin1(names::kToggleConnectionEvent));
    });
}

void TrayService::showOnDesktop()
{
    // Each update comes through here, so an icon already on the desktop is left as it is.
    if (m_platformIcon)
        return;
    // Qt's X11 platform decides once per process whether the desktop has such a tray, so it is
    // asked only once a panel is up; until then the icon waits for one to start (a login session
    // may start the client first). Without a panel of that kind (or on the offscreen platform)
    // there is nothing to show the icon in.
    if (!trayWatcherRunning()) {
        // One watcher is made and then kept. Its handler checks m_requested because the
        // application may have hidden the icon while no panel was running.
        if (!m_trayWatcher) {
            m_trayWatcher = new QDBusServiceWatcher(kTrayWatcher, QDBusConnection::sessionBus(),
                                                    QDBusServiceWatcher::WatchForRegistration, this);
            connect(m_trayWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
                if (m_requested)
                    showOnDesktop();
            });
        }
        return;
    }
    QPlatformTheme *theme = QGuiApplicationPrivate::platformTheme();
    m_platformIcon.reset(theme ? theme->createPlatformSystemTrayIcon() : nullptr);
    // Nothing is remembered about the failure, so the next update tries again.
    if (!m_platformIcon)
        return;
    m_platformIcon->init();
    connect(m_platformIcon.get(), &QPlatformSystemTrayIcon::activated, this,
            [this](QPlatformSystemTrayIcon::ActivationReason reason) {
                if (reason == QPlatformSystemTrayIcon::Trigger || reason == QPlatformSystemTrayIcon::DoubleClick)
                    showWindow();
            });
    m_platformMenu.reset(m_platformIcon->createMenu());
    if (m_platformMenu) {
        for (QAction *entry : std::as_const(m_entries)) {
            QPlatformMenuItem *item = m_platformMenu->createMenuItem();
            if (!item)
                continue;
            // The vector takes ownership of the item; the menu and the connections below only
            // refer to it.
            m_platformItems.emplace_back(item);
            item->setTag(reinterpret_cast<quintptr>(entry));
            item->setIsSeparator(entry->isSeparator());
            item->setText(entry->text());
            item->setEnabled(entry->isEnabled());
            // A null "before" appends, which keeps the menu in the order of m_entries.
            m_platformMenu->insertMenuItem(item, nullptr);
            connect(item, &QPlatformMenuItem::activated, entry, [entry] { entry->trigger(); });
            // The item is the connection's context: once removeFromDesktop deletes it, later
            // changes to the entry no longer reach the platform menu, and showing the icon again
            // does not leave doubled connections.
            connect(entry, &QAction::changed, item, [this, entry, item] {
                item->setText(entry->text());
                item->setEnabled(entry->isEnabled());
                m_platformMenu->syncMenuItem(item);
            });
        }
        m_platformIcon->updateMenu(m_platformMenu.get());
    }
    m_platformIcon->updateIcon(m_icon.m_icon);
    m_platformIcon->updateToolTip(m_icon.m_toolTip);
}

void TrayService::removeFromDesktop()
{
    if (m_platformIcon)
        m_platformIcon->cleanup();
    // The icon refers to its menu, and the menu to its items.
    m_platformIcon.reset();
    m_platformMenu.reset();
    m_platformItems.clear();
}

bool TrayService::trayAvailable()
{
    if (availableForTesting())
        return *availableForTesting();
    if (!trayWatcherRunning())
        return false;
    // A throwaway icon, never initialised, serves only to ask the question. It is made after the
    // panel check for the same reason as in showOnDesktop: an answer given too early would stick.
    QPlatformTheme *theme = QGuiApplicationPrivate::platformTheme();
    const std::unique_ptr<QPlatformSystemTrayIcon> probe(theme ? theme->createPlatformSystemTrayIcon() : nullptr);
    return probe && probe->isSystemTrayAvailable();
}

void TrayService::setTrayAvailableForTesting(std::optional<bool> available)
{
    availableForTesting() = available;
}

QIcon TrayService::iconFor(const QString &status)
{
    // Each size is drawn from the vector artwork, not scaled from another, so small icons keep
    // their own dot and outline widths.
    QSvgRenderer artwork(QStringLiteral(":/lumivane/icon.svg"));
    const Look look = lookFor(status);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(render(artwork, size, look)));
    return icon;
}

bool TrayService::update(const QVariantMap &arguments)
{
    const auto text = [&arguments](const char *name) { return arguments.value(QString::fromLatin1(name)).toString(); };
    const QString status = text(names::kStatusArgument);
    const QString toolTip = text(names::kToolTipArgument);
    // Must come before the entries are used, as they are null until the first update. Changing
    // their texts reaches a shown menu through QAction::changed.
    makeMenu();
    m_status->setText(toolTip);
    m_toggle->setText(text(names::kToggleLabelArgument));
    // A missing argument leaves the entry enabled.
    m_toggle->setEnabled(arguments.value(QString::fromLatin1(names::kToggleEnabledArgument), true).toBool());
    m_requested = true;

    // Saves drawing six pictures when only the texts changed. The null check covers a first update
    // with an empty status, which would otherwise equal the empty m_shownStatus and leave no
    // picture.
    if (m_shownStatus != status || m_icon.m_icon.isNull()) {
        m_icon.m_icon = iconFor(status);
        m_shownStatus = status;
        if (m_platformIcon)
            m_platformIcon->updateIcon(m_icon.m_icon);
    }
    if (m_icon.m_toolTip != toolTip) {
        m_icon.m_toolTip = toolTip;
        if (m_platformIcon)
            m_platformIcon->updateToolTip(toolTip);
    }
    // Tests decide the tray's presence and leave the platform alone.
    if (!availableForTesting())
        showOnDesktop();
    return trayAvailable();
}

void TrayService::hideIcon()
{
    m_requested = false;
    removeFromDesktop();
    // A null icon makes the next update draw the picture again, even for the same status.
    m_icon = {};
    m_shownStatus.clear();
}

void TrayService::showWindow()
{
    bringToFront(m_window);
}

bool TrayService::notify(const QVariantMap &arguments)
{
    // Only in tray mode, with nobody looking at the window: otherwise the window says it all.
    if (!m_requested || !m_window || m_window->isVisible())
        return false;
    // A notifier handed in by a test is already set and is kept.
    if (!m_notifier)
        m_notifier = std::make_unique<DesktopNotifier>();
    if (!m_notifier->available())
        return false;
    m_notifier->post(arguments.value(QString::fromLatin1(names::kSummaryArgument)).toString(),
                     arguments.value(QString::fromLatin1(names::kBodyArgument)).toString());
    // True means the notification was handed to the notifier, not that anyone saw it.
    return true;
}

bool TrayService::eventFilter(QObject *watched, QEvent *event)
{
    // With the icon on a tray the window can always be had back, so closing it only hides it.
    if (watched == m_window && event->type() == QEvent::Close && m_requested && trayAvailable()) {
        // Ignoring the event refuses the close, and returning true keeps it from the window's own
        // handling. The tray is asked at this moment, not remembered from the last update, so if
        // the panel has left the bus since, the window closes normally.
        event->ignore();
        m_window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void registerTray(uiengine::Registrar *registrar)
{
    // The messenger is the parent and so owns the service, which lives until the messenger is
    // destroyed.
    new TrayService(registrar->messenger(), registrar->window(), registrar->messenger());
}

} // namespace lumivane::host
