/*
 * Turns each request to the WireGuard tunnel service into a named call with a map of arguments and
 * brings the answer back as a TunnelOutcome; stage() and dns() read the raw result themselves.
 * Failures travel as values, with a code that noticeCauseOf() maps to a notice. Guard settings
 * reach the service in two ways, with start() or through followGuardSettings(), and
 * m_startsUnderWay decides which of them sends a change. In the other direction, listenToStages()
 * subscribes once per messenger, and deliver() passes pushed stages to the signal and then to the
 * current listener.
 */
#include "app/vpn/tunnel_service.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"
#include "app/core/snack_bar.h"
#include "app/shell/app_messenger.h"
#include "app/shell/message_bar.h"
#include "app/shell/user_settings.h"

#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QVariantMap>

#include <array>

namespace lumivane {
namespace {

namespace names = uiengine::services::wireguard_tunnel;

// Indexed by the numeric value of TunnelStage, so order and count must match the enum:
// noConnection has the value 7 and finds "noConnection" at index 7. A stage added to only one of
// the two shifts or loses names in both directions.
constexpr std::array<const char *, 11> kStageNames{
    "connected", "connecting",   "disconnecting", "disconnected", "waitingConnection", "authenticating",
    "reconnect", "noConnection", "preparing",     "denied",       "exiting",
};

// Built anew for each call and not kept, because appMessenger() is asked each time and may have
// none to give.
uiengine::MethodChannel tunnelChannel()
{
    return uiengine::MethodChannel(appMessenger(), QString::fromLatin1(uiengine::services::kWireguardTunnel));
}

// Method and arguments are taken by value so that they live in the coroutine while it waits, even
// when the caller drops the task and its own variables are gone.
QCoro::Task<TunnelOutcome> call(QString method, QVariantMap arguments, std::chrono::milliseconds limit)
{
    const uiengine::MethodResult result = co_await tunnelChannel().invoke(method, arguments, limit);
    co_return TunnelOutcome::fromResult(result);
}

} // namespace

QString tunnelStageName(TunnelStage stage)
{
    return QString::fromLatin1(kStageNames[static_cast<size_t>(stage)]);
}

// The match is exact, including case: "noConnection" is found, "noconnection" and an empty text
// give nullopt.
std::optional<TunnelStage> tunnelStageFromName(const QString &name)
{
    for (size_t i = 0; i < kStageNames.size(); ++i) {
        if (name == QLatin1String(kStageNames[i]))
            return static_cast<TunnelStage>(i);
    }
    return std::nullopt;
}

// Leaves `stage` at its default, disconnected, whatever the result was. Only stage() fills it in,
// so the field means nothing in the outcome of another call.
TunnelOutcome TunnelOutcome::fromResult(const uiengine::MethodResult &result)
{
    TunnelOutcome outcome;
    outcome.ok = result.ok();
    outcome.value = result.value();
    if (!result.ok()) {
        outcome.serviceMissing = result.isNoHandler();
        outcome.code = result.error().code;
        outcome.error = result.error().message;
        // Callers append `error` to what they log or show, so a failure without a message falls
        // back to its code.
        if (outcome.error.isEmpty())
            outcome.error = result.error().code;
    }
    return outcome;
}

// Meant for failed outcomes: a successful one would also fall through to TunnelFailed. That last
// case also takes failures without a code, such as the unknown stage that stage() reports.
NoticeCause noticeCauseOf(const TunnelOutcome &outcome)
{
    if (outcome.serviceMissing)
        return NoticeCause::TunnelUnavailable;
    // The daemon client's codes (tunneld/daemon_error.h).
    if (outcome.code == QLatin1String("unreachable"))
        return NoticeCause::TunnelServiceNotRunning;
    if (outcome.code == QLatin1String("not-permitted"))
        return NoticeCause::TunnelNotPermitted;
    if (outcome.code == QLatin1String("tools-missing"))
        return NoticeCause::TunnelToolsMissing;
    return NoticeCause::TunnelFailed;
}

TunnelService *TunnelService::instance()
{
    // The initializer runs once, so the settings signals are connected once. The object is not
    // deleted afterwards, which is why its coroutines may use members after a wait without
    // checking that it still exists. The tasks started from the signals are dropped; QCoro runs
    // them on without a waiter.
    static TunnelService *service = [] {
        auto *made = new TunnelService(); // shared to the end of the process
        connect(UserSettings::instance(), &UserSettings::guardChanged, made, [made] { made->followGuardSettings(); });
        // The service keeps the choice for the next connect too, so it goes at once, connected or not.
        connect(UserSettings::instance(), &UserSettings::excludedAppsChanged, made,
                [made] { made->setExcludedApps(UserSettings::instance()->excludedApps()); });
        return made;
    }();
    return service;
}

// A snapshot, compared later with a fresh one to find out whether the user changed something
// during a wait.
TunnelService::Guard TunnelService::guardNow()
{
    return {settings().killSwitch, settings().allowLan};
}

QCoro::Task<TunnelOutcome> TunnelService::initialize(QString name)
{
    const QVariantMap arguments{{QString::fromLatin1(names::kNameArgument), name}};
    co_return co_await call(QString::fromLatin1(names::kInitialize), arguments, kInitializeTimeLimit);
}

QCoro::Task<TunnelOutcome> TunnelService::start(QString serverAddress, QString config, QString providerBundleIdentifier)
{
    // Taken before the wait and kept, as the record of what this start really carried. If it went
    // out with allowLan false and the user allows the local network meanwhile, the comparison
    // after the answer differs and the new pair is sent.
    const Guard sent = guardNow();
    // Every connect takes the applications outside the tunnel as they are chosen now.
    const QVariantMap arguments{{QString::fromLatin1(names::kServerAddressArgument), serverAddress},
                                {QString::fromLatin1(names::kConfigArgument), config},
                                {QString::fromLatin1(names::kProviderBundleIdentifierArgument), providerBundleIdentifier},
                                {QString::fromLatin1(names::kKillSwitchArgument), sent.killSwitch},
                                {QString::fromLatin1(names::kAllowLanArgument), sent.allowLan},
                                {QString::fromLatin1(names::kAppsArgument), settings().excludedApps}};
    // A count and not a flag, since starts can overlap: with two under way, the first to end
    // leaves 1 and followGuardSettings() still holds back.
    ++m_startsUnderWay;
    const TunnelOutcome outcome = co_await call(QString::fromLatin1(names::kStart), arguments, kStartStopTimeLimit);
    // Lowered before the settings are compared, so a change that arrives while sendGuard() waits
    // is handled by followGuardSettings() again and not lost between the two.
    --m_startsUnderWay;
    // A change made while the start was on its way is the tunnel's now.
    if (const Guard wanted = guardNow(); outcome.ok && wanted != sent)
        co_await sendGuard(wanted);
    // The answer is the start's own. A guard update that failed afterwards is reported by
    // sendGuard() and does not turn a started tunnel into a failure.
    co_return outcome;
}

QCoro::Task<TunnelOutcome> TunnelService::setGuard(QString killSwitch, bool allowLan)
{
    const QVariantMap arguments{{QString::fromLatin1(names::kKillSwitchArgument), killSwitch},
                                {QString::fromLatin1(names::kAllowLanArgument), allowLan}};
    co_return co_await call(QString::fromLatin1(names::kSetGuard), arguments, kInitializeTimeLimit);
}

QCoro::Task<TunnelOutcome> TunnelService::allowProvisioning(QString nodeDomain, bool open)
{
    const QVariantMap arguments{{QString::fromLatin1(names::kNodeArgument), nodeDomain},
                                {QString::fromLatin1(names::kOpenArgument), open}};
    co_return co_await call(QString::fromLatin1(names::kAllowProvisioning), arguments, kInitializeTimeLimit);
}

QCoro::Task<TunnelOutcome> TunnelService::portalWindow(bool open)
{
    // Closing the window goes through the same call and has the same long limit as opening it.
    const QVariantMap arguments{{QString::fromLatin1(names::kOpenArgument), open}};
    // Opening takes the tunnel down first.
    co_return co_await call(QString::fromLatin1(names::kPortalWindow), arguments, kStartStopTimeLimit);
}

QCoro::Task<TunnelOutcome> TunnelService::checkNetwork(QString url)
{
    const QVariantMap arguments{{QString::fromLatin1(names::kUrlArgument), url}};
    co_return co_await call(QString::fromLatin1(names::kCheckNetwork), arguments, kInitializeTimeLimit);
}

QCoro::Task<void> TunnelService::followGuardSettings()
{
    if (m_startsUnderWay > 0)
        co_return; // the start sends them once it is through
    const TunnelOutcome now = co_await stage();
    // Checked again because a start may have begun during the stage query. That start read the
    // settings after this change, so sending them here as well would be a duplicate.
    if (!now.ok || m_startsUnderWay > 0)
        co_return; // no tunnel to change here; a start carries the settings
    // Only this stage counts as down. During the others, connecting or noConnection for example,
    // the settings are sent.
    if (now.stage == TunnelStage::disconnected)
        co_return;
    // Read after the query, so that after two quick changes each run sends the newest settings and
    // not the ones that triggered it.
    const Guard wanted = guardNow();
    co_await sendGuard(wanted);
}

// Ends in a log line or a message to the user instead of a result, since its callers have nothing
// further to do with a failure.
QCoro::Task<void> TunnelService::sendGuard(Guard guard)
{
    const TunnelOutcome outcome = co_await setGuard(guard.killSwitch, guard.allowLan);
    if (outcome.ok) {
        debugLog(QStringLiteral("🔵 Guard settings applied: kill switch %1, local network %2")
                     .arg(guard.killSwitch, guard.allowLan ? QStringLiteral("allowed") : QStringLiteral("blocked")));
        co_return;
    }
    debugLog(QStringLiteral("❌ Guard settings not applied: ") + outcome.error);
    MessageBar::instance()->show(QStringLiteral("The connection kept its earlier protection settings: ") + outcome.error,
                                 MessageBar::Tone::Error, std::chrono::seconds(6));
}

QCoro::Task<TunnelOutcome> TunnelService::setExcludedApps(QStringList desktopIds)
{
    const QVariantMap arguments{{QString::fromLatin1(names::kAppsArgument), desktopIds}};
    // The signal goes out before the caller gets the outcome, so listeners already have the new
    // state when the caller resumes. A missing service is left out of the log; the caller still
    // sees it in the outcome.
    const TunnelOutcome outcome = co_await call(QString::fromLatin1(names::kSetExcludedApps), arguments, kInitializeTimeLimit);
    if (outcome.ok)
        emit exclusionsAnswered(outcome.value.toMap());
    else if (!outcome.serviceMissing)
        debugLog(QStringLiteral("⚠️ Apps outside the VPN not handed to the tunnel service: ") + outcome.error);
    co_return outcome;
}

QCoro::Task<TunnelOutcome> TunnelService::exclusions()
{
    // Only a success is announced, so after a failed query listeners keep the last state they were
    // given.
    const TunnelOutcome outcome = co_await call(QString::fromLatin1(names::kExclusions), {}, kStageTimeLimit);
    if (outcome.ok)
        emit exclusionsAnswered(outcome.value.toMap());
    co_return outcome;
}

QCoro::Task<TunnelOutcome> TunnelService::launchOutside(QStringList command)
{
    const QVariantMap arguments{{QString::fromLatin1(names::kCommandArgument), command}};
    co_return co_await call(QString::fromLatin1(names::kLaunchOutside), arguments, kInitializeTimeLimit);
}

QCoro::Task<TunnelOutcome> TunnelService::stop()
{
    const QVariantMap noArguments;
    co_return co_await call(QString::fromLatin1(names::kStop), noArguments, kStartStopTimeLimit);
}

QCoro::Task<TunnelOutcome> TunnelService::stage()
{
    // An invalid QVariant, meaning no arguments at all, where stop() sends an empty map.
    const QVariant noArguments;
    const uiengine::MethodResult result =
        co_await tunnelChannel().invoke(QString::fromLatin1(names::kStage), noArguments, kStageTimeLimit);
    TunnelOutcome outcome = TunnelOutcome::fromResult(result);
    if (outcome.ok) {
        const QString name = result.value().toString();
        if (const auto stage = tunnelStageFromName(name)) {
            outcome.stage = *stage;
        } else {
            // The call itself succeeded, but without a known stage the default would read as
            // disconnected. Marking it failed lets callers trust `stage` whenever `ok` is true.
            // The name is cut to 40 characters to keep the text short.
            outcome.ok = false;
            outcome.error = QStringLiteral("the tunnel service answered an unknown stage \"%1\"").arg(name.left(40));
        }
    }
    co_return outcome;
}

QCoro::Task<TunnelDnsReport> TunnelService::dns()
{
    const QVariant noArguments;
    const uiengine::MethodResult result =
        co_await tunnelChannel().invoke(QString::fromLatin1(names::kDns), noArguments, kStageTimeLimit);
    // A failure gives the same empty report as a service that cannot tell; the reason is not
    // passed on. A key absent from the answer likewise becomes an empty manager or false.
    if (!result.ok())
        co_return TunnelDnsReport{};
    const QVariantMap answer = result.value().toMap();
    co_return TunnelDnsReport{answer.value(QString::fromLatin1(names::kManagerKey)).toString().left(40),
                        answer.value(QString::fromLatin1(names::kThroughTunnelKey)).toBool()};
}

QCoro::Task<TunnelOutcome> TunnelService::listenToStages(QObject *owner, StageListener listener)
{
    uiengine::Messenger *messenger = appMessenger();
    // Without a messenger there is nothing to ask, so the failure is built here with the
    // no-handler code and takes the same path as a real answer.
    if (!messenger) {
        co_return TunnelOutcome::fromResult(uiengine::MethodResult::failure(
            QString::fromLatin1(uiengine::kNoHandlerCode),
            QStringLiteral("no handler for ") + QString::fromLatin1(uiengine::services::kWireguardTunnelStages)));
    }
    // A second call on the same messenger only swaps the listener, as another subscription could
    // deliver each stage twice. The QPointer turns null when the messenger is destroyed, so a new
    // one is subscribed afresh.
    if (m_listeningOn != messenger) {
        const uiengine::EventChannel stages(messenger, QString::fromLatin1(uiengine::services::kWireguardTunnelStages));
        QPointer<TunnelService> self(this);
        const QVariant noArguments;
        // The channel can keep this callback beyond the call, so it holds a QPointer instead of a
        // bare `this`.
        uiengine::EventChannel::EventCallback onEvent = [self](const QVariant &event) {
            if (self)
                self->deliver(event);
        };
        const uiengine::MethodResult result = co_await stages.listen(noArguments, std::move(onEvent));
        if (!result.ok())
            co_return TunnelOutcome::fromResult(result);
        m_listeningOn = messenger;
    }
    // Replaced only once the subscription stands: if it fails, the earlier listener stays in
    // place.
    m_listenerOwner = owner;
    m_listener = std::move(listener);
    co_return TunnelOutcome{};
}

void TunnelService::deliver(const QVariant &event)
{
    const auto stage = tunnelStageFromName(event.toString());
    if (!stage)
        return; // a name this side does not know is not a stage it can act on
    // Sent before the listener is looked at, so the signal's receivers hear the stage even when
    // the listener's owner is gone.
    emit stagePushed(*stage);
    if (!m_listenerOwner || !m_listener)
        return;
    const StageListener listener = m_listener; // the listener may replace itself
    listener(*stage);
}

} // namespace lumivane
