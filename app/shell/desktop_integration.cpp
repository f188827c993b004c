/*
 * Keeps the start-at-login entry and the host's tray icon in step with the user's settings.
 * Provider signals pass through follow() to send(), which hands the host the icon's texts in one
 * map; menu events come back through the listener made in start() and end in toggleConnection(). A
 * single static record holds the bridge and the wanted state, and settleTrayIcon() works from it,
 * running start() and stop() one at a time. Signal-driven updates and notifications are dropped
 * until start() has its listener in place.
 */
#include "app/shell/desktop_integration.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/core/settings.h"
#include "app/platform/autostart.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/message_bar.h"
#include "app/shell/user_settings.h"
#include "app/shell/notices.h"

#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

namespace lumivane {
namespace {

namespace names = uiengine::services::tray;

const QString kDisconnected = QStringLiteral("Disconnected");

} // namespace

TrayBridge::TrayBridge(uiengine::Messenger *messenger, QObject *parent) : QObject(parent), m_messenger(messenger)
{
    connect(Notices::instance(), &Notices::failureShown, this,
            [this](const QString &text) { notify(QStringLiteral("Lumivane"), text); });
    AppScope &scope = AppScope::instance();
    // Asked first because mainProvider() would create the holder, which is left to the first
    // screen that needs it.
    if (scope.hasMainProvider())
        follow(scope.mainProvider());
    else
        connect(&scope, &AppScope::mainProviderCreated, this, &TrayBridge::follow);
}

void TrayBridge::follow(MainProvider *provider)
{
    // While the first provider lives, a second call is ignored; connecting the handlers twice
    // would show each notification twice.
    if (m_provider || !provider)
        return;
    m_provider = provider;
    // The icon shows the status and, when connected, the location; only real changes are sent.
    const auto resend = [this] {
        // One change may raise several of these signals. send() compares the texts with the last
        // ones sent, so the repeats cost no call to the host.
        if (m_started)
            send(false);
    };
    connect(provider, &MainProvider::connectionStatusChanged, this, resend);
    connect(provider, &MainProvider::selectionChanged, this, resend);
    connect(Notices::instance(), &Notices::connectionFailureChanged, this, resend);
    // While the window is hidden the host tells the desktop about these (Notices for failures).
    connect(provider, &MainProvider::connectionStatusChanged, this, [this] {
        const QString status = m_provider ? m_provider->connectionStatus() : kDisconnected;
        if (status == QLatin1String("Connected") && m_notifiedStatus != status)
            notify(QStringLiteral("Connected"),
                   m_provider->selectedServerName().isEmpty()
                       ? QStringLiteral("Lumivane is connected.")
                       : QStringLiteral("Lumivane is connected to ") + m_provider->selectedServerName() + QLatin1Char('.'));
        else if (status == kDisconnected && m_notifiedStatus == QLatin1String("Connected"))
            notify(QStringLiteral("Disconnected"), QStringLiteral("Lumivane is disconnected."));
        // Other statuses are not remembered, so they don't hide where the connection came from.
        // Connected, then something else, then Connected again tells nothing new; Connected,
        // something else, Disconnected tells of the disconnect once.
        if (status == QLatin1String("Connected") || status == kDisconnected)
            m_notifiedStatus = status;
    });
    if (m_started)
        send(false);
}

QString TrayBridge::toolTip() const
{
    // A connected status with a server named X gives "Lumivane: Connected · X"; a connection
    // failure follows on a second line, whatever the status.
    const QString status = m_provider ? m_provider->connectionStatus() : kDisconnected;
    QString text = QStringLiteral("Lumivane: ") + status;
    if (m_provider && status == QLatin1String("Connected") && !m_provider->selectedServerName().isEmpty())
        text += QStringLiteral(" · ") + m_provider->selectedServerName();
    // What the home screen says under the status, said here too.
    if (const QString failure = Notices::instance()->connectionFailure(); !failure.isEmpty())
        text += QLatin1Char('\n') + failure;
    return text;
}

QString TrayBridge::toggleLabel() const
{
    const QString status = m_provider ? m_provider->connectionStatus() : kDisconnected;
    // Statuses between the two ends offer "Disconnect" as well. toggleConnection() branches on the
    // same comparison, so the entry does what its label says.
    return status == kDisconnected ? QStringLiteral("Connect") : QStringLiteral("Disconnect");
}

QCoro::Task<bool> TrayBridge::start()
{
    // The bridge may be destroyed during a wait, so the guard is asked before its members are used
    // again. The event callback holds a QPointer for the same reason: the channel may call it
    // later than this coroutine runs.
    const OwnerGuard owner(this);
    if (!m_messenger)
        co_return false;
    // Named, not temporaries of the awaited expression: GCC 12 may destroy such temporaries twice.
    const uiengine::EventChannel actions(m_messenger, QString::fromLatin1(uiengine::services::kTrayActions));
    uiengine::EventChannel::EventCallback onAction = [self = QPointer<TrayBridge>(this)](const QVariant &event) {
        if (self && event.toString() == QLatin1String(names::kToggleConnectionEvent))
            self->toggleConnection();
    };
    const uiengine::MethodResult listening = co_await actions.listen({}, std::move(onAction));
    if (owner.gone())
        co_return false;
    if (!listening.ok()) {
        debugLog(QStringLiteral("⚠️ Tray: no tray icon: ") + listening.error().message);
        co_return false;
    }
    // From here on signals send updates and notify() speaks, even if the desktop turns out to show
    // no icon. The first update is forced because `m_sent` may still hold the same texts from
    // before a stop(), and an unforced send would then leave the icon hidden.
    m_started = true;
    // The answer of the first update says whether the desktop shows the icon.
    const std::optional<uiengine::MethodResult> shown = co_await send(true);
    if (owner.gone())
        co_return false;
    const bool onTray = shown && shown->ok() && shown->value().toBool();
    if (!onTray)
        debugLog(QStringLiteral("⚠️ Tray: this desktop shows no tray icons; closing the window ends Lumivane"));
    co_return onTray;
}

QCoro::Task<void> TrayBridge::stop()
{
    const OwnerGuard owner(this);
    // Cleared before the first wait, so a status change during the shutdown sends no update that
    // would compete with the hide call.
    m_started = false;
    if (!m_messenger)
        co_return;
    const uiengine::EventChannel actions(m_messenger, QString::fromLatin1(uiengine::services::kTrayActions));
    co_await actions.cancel();
    if (owner.gone() || !m_messenger)
        co_return;
    const uiengine::MethodChannel tray(m_messenger, QString::fromLatin1(uiengine::services::kTray));
    co_await tray.invoke(QString::fromLatin1(names::kHide));
}

QCoro::Task<std::optional<uiengine::MethodResult>> TrayBridge::send(bool evenIfUnchanged)
{
    const QString status = m_provider ? m_provider->connectionStatus() : kDisconnected;
    const QVariantMap state{
        {QString::fromLatin1(names::kStatusArgument), status},
        {QString::fromLatin1(names::kToolTipArgument), toolTip()},
        {QString::fromLatin1(names::kToggleLabelArgument), toggleLabel()},
        {QString::fromLatin1(names::kToggleEnabledArgument), toggleEnabled()},
    };
    // The key joins the same four values that go into the map. A value added to the map has to be
    // added here too, or a change in it alone would not be sent.
    const QString key =
        QStringList{status, toolTip(), toggleLabel(), toggleEnabled() ? QStringLiteral("on") : QStringLiteral("off")}.join(u'\n');
    if ((key == m_sent && !evenIfUnchanged) || !m_messenger)
        co_return std::nullopt;
    // Stored before the wait, so an equal update that arrives while the host is still answering is
    // dropped.
    m_sent = key;
    const uiengine::MethodChannel tray(m_messenger, QString::fromLatin1(uiengine::services::kTray));
    const uiengine::MethodResult result = co_await tray.invoke(QString::fromLatin1(names::kUpdate), state);
    if (!result.ok())
        debugLog(QStringLiteral("⚠️ Tray: the icon could not be updated: ") + result.error().message);
    co_return result;
}

// The texts are taken by value because callers pass temporaries and do not wait; the coroutine's
// own copies last until the call is done.
QCoro::Task<void> TrayBridge::notify(QString summary, QString body)
{
    if (!m_started || !m_messenger)
        co_return;
    const QVariantMap message{{QString::fromLatin1(names::kSummaryArgument), summary},
                              {QString::fromLatin1(names::kBodyArgument), body}};
    const uiengine::MethodChannel tray(m_messenger, QString::fromLatin1(uiengine::services::kTray));
    const QString method = QString::fromLatin1(names::kNotify);
    co_await tray.invoke(method, message); // the host decides whether to show it
}

void TrayBridge::toggleConnection()
{
    MainProvider *provider = m_provider;
    if (!provider)
        return;
    if (provider->connectionStatus() == kDisconnected) {
        if (!provider->hasServers()) {
            provider->showCustomSnackBar(QStringLiteral("No Servers Available"),
                                         QStringLiteral("Please wait while we fetch available servers."));
            return;
        }
        provider->connectToWireguard(provider->getRandomServerDomain()); // not waited for
        return;
    }
    // The confirmation opens in the window, which the host has brought up for it.
    provider->disconnectWireguard(this); // not waited for
}

namespace {

void applyStartAtLogin(bool shown)
{
    QString error;
    if (autostart::apply(shown, autostart::programToStart(), &error))
        return;
    debugLog(QStringLiteral("⚠️ Start at login: ") + error);
    MessageBar::instance()->show(QStringLiteral("Start at login could not be changed: ") + error, MessageBar::Tone::Error,
                                 std::chrono::seconds(6));
}

// The tray icon of the window's messenger, made when first shown and kept (hidden) after. Showing
// and hiding take turns, so that quick toggles end as the last one says.
struct TrayIcon
{
    QPointer<TrayBridge> bridge;
    bool wanted = false;
    // Empty until a start or stop has finished for this bridge. An empty optional differs from
    // false as well as from true, so a new bridge gets at least one pass of the loop.
    std::optional<bool> applied;
    bool settling = false;
};

TrayIcon &trayIcon()
{
    static TrayIcon icon;
    return icon;
}

QCoro::Task<void> settleTrayIcon()
{
    TrayIcon &icon = trayIcon();
    // The loop that is already running reads `wanted` again after its current step, so this
    // request is not lost.
    if (icon.settling)
        co_return;
    icon.settling = true;
    while (icon.bridge && icon.applied != icon.wanted) {
        // Copied because `wanted` may change during the wait. If the user switches off while
        // start() is pending, `applied` becomes true, differs from false, and the next pass stops
        // the icon; off and on again leaves them equal and ends the loop. What start() answers is
        // not looked at, so a desktop without a tray is not asked over and over.
        const bool wanted = icon.wanted;
        QPointer<TrayBridge> bridge = icon.bridge;
        if (wanted)
            co_await bridge->start();
        else
            co_await bridge->stop();
        icon.applied = wanted;
    }
    icon.settling = false;
}

void applyTrayIcon(uiengine::Messenger *messenger, bool shown)
{
    TrayIcon &icon = trayIcon();
    icon.wanted = shown;
    if (!icon.bridge) {
        if (!shown || !messenger)
            return;
        // Goes with the messenger, that is with the window's engine.
        icon.bridge = new TrayBridge(messenger, messenger);
        // An earlier bridge may have gone with its messenger and left this at true; the new one
        // would then never be started.
        icon.applied.reset();
    }
    settleTrayIcon(); // not waited for
}

} // namespace

void startDesktopIntegration(uiengine::Messenger *messenger)
{
    QString error;
    if (!autostart::apply(settings().startAtLogin, autostart::programToStart(), &error))
        debugLog(QStringLiteral("⚠️ Start at login: ") + error);
    if (settings().showTrayIcon)
        applyTrayIcon(messenger, true);

    // The settings screen's switches act at once, for as long as this window's engine lives.
    static QPointer<uiengine::Messenger> following;
    // A repeated call for the same messenger would double the connections below. The QPointer
    // clears itself when that messenger is destroyed, so a later one is followed even if it has
    // the same address.
    if (!messenger || following == messenger)
        return;
    following = messenger;
    UserSettings *choices = UserSettings::instance();
    // With the messenger as context object, both connections end when it is destroyed, so the
    // pointer captured below is not used after that.
    QObject::connect(choices, &UserSettings::startAtLoginChanged, messenger,
                     [choices] { applyStartAtLogin(choices->startAtLogin()); });
    QObject::connect(choices, &UserSettings::showTrayIconChanged, messenger,
                     [choices, messenger] { applyTrayIcon(messenger, choices->showTrayIcon()); });
}

} // namespace lumivane
