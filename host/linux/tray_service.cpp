#include "host/linux/tray_service.h"

#include "host/linux/host_window.h"
#include "host/linux/native_services.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QWindow>

namespace lumivane::host {
namespace {

namespace names = uiengine::services::tray;
using uiengine::MethodResult;

std::optional<bool> &availableForTesting()
{
    static std::optional<bool> available;
    return available;
}

// A dot in the lower right corner tells the state at a glance; no dot while disconnected, when
// the picture is also greyed, as idle tray icons are.
enum class Look { Idle, Busy, Up, Failed };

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
        painter.end();
        for (int y = 0; y < size; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < size; ++x) {
                const int grey = qGray(line[x]);
                line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
            }
        }
        return image;
    }
    const QColor colour = look == Look::Up     ? QColor(0x1f, 0xa8, 0x4f)
                          : look == Look::Busy ? QColor(0xff, 0x77, 0x00)
                                               : QColor(0xe0, 0x26, 0x2b);
    const qreal diameter = size * 0.46;
    const QRectF dot(size - diameter, size - diameter, diameter, diameter);
    painter.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
    painter.setBrush(colour);
    painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
    return image;
}

} // namespace

TrayService::TrayService(uiengine::Messenger *messenger, QWindow *window, QObject *parent)
    : QObject(parent), m_window(window)
{
    if (m_window)
        m_window->installEventFilter(this);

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

TrayService::~TrayService() = default;

void TrayService::makeMenu()
{
    // Made with the first icon: a widget menu brings the widgets' style up, which a client without
    // an icon never needs.
    if (m_menu)
        return;
    m_menu = std::make_unique<QMenu>();
    m_status = m_menu->addAction(QString());
    m_status->setEnabled(false);
    m_menu->addSeparator();
    m_show = m_menu->addAction(QStringLiteral("Show Lumivane"));
    m_toggle = m_menu->addAction(QStringLiteral("Connect"));
    m_menu->addSeparator();
    m_quit = m_menu->addAction(QStringLiteral("Quit"));
    connect(m_show, &QAction::triggered, this, &TrayService::showWindow);
    connect(m_quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });
    connect(m_toggle, &QAction::triggered, this, [this] {
        // The confirmation a disconnect asks for appears in the window.
        showWindow();
        if (m_sink)
            m_sink->success(QString::fromLatin1(names::kToggleConnectionEvent));
    });
}

bool TrayService::trayAvailable()
{
    if (availableForTesting())
        return *availableForTesting();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayService::setTrayAvailableForTesting(std::optional<bool> available)
{
    availableForTesting() = available;
}

QIcon TrayService::iconFor(const QString &status)
{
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
    makeMenu();
    m_status->setText(toolTip);
    m_toggle->setText(text(names::kToggleLabelArgument));
    m_toggle->setEnabled(arguments.value(QString::fromLatin1(names::kToggleEnabledArgument), true).toBool());
    m_requested = true;

    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        m_icon->setContextMenu(m_menu.get());
        connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                showWindow();
        });
    }
    if (m_shownStatus != status || m_icon->icon().isNull()) {
        m_icon->setIcon(iconFor(status));
        m_shownStatus = status;
    }
    m_icon->setToolTip(toolTip);
    // Shown even where no tray is up yet: the icon docks once a panel starts, and a login session
    // may start the client first. Tests decide the tray's presence and leave the platform alone.
    if (!availableForTesting())
        m_icon->show();
    return trayAvailable();
}

void TrayService::hideIcon()
{
    m_requested = false;
    m_icon.reset();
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
    if (!m_notifier)
        m_notifier = std::make_unique<DesktopNotifier>();
    if (!m_notifier->available())
        return false;
    m_notifier->post(arguments.value(QString::fromLatin1(names::kSummaryArgument)).toString(),
                     arguments.value(QString::fromLatin1(names::kBodyArgument)).toString());
    return true;
}

bool TrayService::eventFilter(QObject *watched, QEvent *event)
{
    // With the icon on a tray the window can always be had back, so closing it only hides it.
    if (watched == m_window && event->type() == QEvent::Close && m_requested && trayAvailable()) {
        event->ignore();
        m_window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void registerTray(uiengine::Registrar *registrar)
{
    // The menu is a widget: a host without a widgets application offers no tray, which the
    // application sees as a missing service.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    new TrayService(registrar->messenger(), registrar->window(), registrar->messenger());
}

} // namespace lumivane::host
