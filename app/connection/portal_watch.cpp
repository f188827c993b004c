/*
 * While a connect is under way with the automatic kill switch, asks the tunnel service at
 * intervals whether the network wants a sign-in first. setStatus() starts and stops the checks,
 * check() fetches an answer, and take() turns it into the state None, Notice or Window. A window
 * counts as open because the service reports seconds left, not because openWindow() asked for it.
 * The coroutines hold a QPointer to the watch and stop if it is gone after a wait.
 */
#include "app/connection/portal_watch.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"
#include "app/vpn/tunnel_service.h"

#include "uiengine/native_services.h"

#include <QPointer>
#include <QVariantMap>

namespace lumivane {
namespace {

namespace names = uiengine::services::wireguard_tunnel;

// Missing keys read as an empty text, false or 0. The probe counts only if the answer has the
// reached key and the setting is on, so an absent result is not taken for a failed one.
PortalWatch::Look lookFrom(const QVariant &value)
{
    const QVariantMap map = value.toMap();
    PortalWatch::Look look;
    look.networkManager = map.value(QString::fromLatin1(names::kNetworkManagerKey)).toString();
    look.probed = map.contains(QString::fromLatin1(names::kReachedKey)) && settings().portalProbe;
    look.reached = map.value(QString::fromLatin1(names::kReachedKey)).toBool();
    look.status = map.value(QString::fromLatin1(names::kStatusKey)).toInt();
    look.secondsLeft = map.value(QString::fromLatin1(names::kSecondsLeftKey)).toInt();
    return look;
}

} // namespace

// Either source is enough. A probe that got status 200 or 302 means sign-in; one that reached
// nothing says nothing.
bool PortalWatch::wantsSignIn(const Look &look)
{
    // Our own check page answers 204; a network in the way answers its page or a redirect to it.
    return look.networkManager == QLatin1String("portal") || (look.probed && look.reached && look.status != 204);
}

// Not the opposite of wantsSignIn(): without word from either source both are false. "portal" from
// NetworkManager outweighs a 204 from the probe.
bool PortalWatch::passed(const Look &look)
{
    return !wantsSignIn(look) &&
           (look.networkManager == QLatin1String("full") || (look.probed && look.reached && look.status == 204));
}

PortalWatch *PortalWatch::instance()
{
    static PortalWatch *watch = new PortalWatch(); // to the end of the process
    return watch;
}

PortalWatch::PortalWatch()
{
    m_checks.setInterval(kCheckEvery);
    connect(&m_checks, &QTimer::timeout, this, [this] { check(); });
    m_seconds.setInterval(std::chrono::seconds(1));
    connect(&m_seconds, &QTimer::timeout, this, [this] {
        // Runs each second until the state leaves Window; check() returns at once while an earlier
        // request is open, so requests do not pile up.
        if (secondsLeft() == 0)
            check(); // the service has closed it by now
        emit changed();
    });
}

bool PortalWatch::watching() const
{
    return m_status == QLatin1String("Connecting") && settings().killSwitch == QLatin1String(kKillSwitchAuto);
}

int PortalWatch::secondsLeft() const
{
    if (m_state != State::Window || m_windowEnds.hasExpired())
        return 0;
    // Rounded up, so the countdown does not show 0 early: 2500 ms gives 3499 / 1000 = 3, and 1 ms
    // still gives 1.
    return int((m_windowEnds.remainingTime() + 999) / 1000);
}

void PortalWatch::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    if (watching()) {
        // The first look after one period: most connects are through by then.
        if (!m_checks.isActive())
            m_checks.start();
        return;
    }
    m_checks.stop();
    m_seconds.stop();
    setState(State::None);
}

void PortalWatch::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (state == State::Window)
        m_seconds.start();
    else
        m_seconds.stop();
    emit changed();
}

QCoro::Task<void> PortalWatch::check()
{
    // Two timers call this, and m_checking keeps it to one request at a time.
    if (m_checking || !watching())
        co_return;
    m_checking = true;
    QPointer<PortalWatch> self(this);
    const QString url = settings().portalProbe ? settings().portalProbeUrl : QString();
    const TunnelOutcome outcome = co_await TunnelService::instance()->checkNetwork(url);
    if (!self)
        co_return;
    // Cleared before the outcome is looked at, or one failed request would block all later checks.
    m_checking = false;
    // The status may have changed during the wait; a late answer must not undo the None that
    // setStatus() has set.
    if (!outcome.ok || !watching())
        co_return;
    take(lookFrom(outcome.value));
}

void PortalWatch::take(const Look &look)
{
    if (look.secondsLeft > 0) {
        // The deadline is set before the state, because setState() emits changed() and listeners
        // may read secondsLeft() right then.
        m_windowEnds = QDeadlineTimer(std::chrono::seconds(look.secondsLeft));
        setState(State::Window);
        if (passed(look)) {
            debugLog(QStringLiteral("✅ Signed in to the network: ending the sign-in window"));
            closeWindow();
        }
        // When the state was already Window, setState() stays silent although the deadline has
        // moved.
        emit changed();
        return;
    }
    setState(wantsSignIn(look) ? State::Notice : State::None);
}

QCoro::Task<void> PortalWatch::openWindow()
{
    QPointer<PortalWatch> self(this);
    debugLog(QStringLiteral("🔵 Opening the sign-in window to this network"));
    const TunnelOutcome outcome = co_await TunnelService::instance()->portalWindow(true);
    if (!self)
        co_return;
    // On failure the state stays as it was, so a notice remains showing.
    if (!outcome.ok) {
        debugLog(QStringLiteral("❌ Could not open the sign-in window: ") + outcome.error);
        co_return;
    }
    Look look;
    look.secondsLeft = outcome.value.toMap().value(QString::fromLatin1(names::kSecondsLeftKey)).toInt();
    take(look);
}

QCoro::Task<void> PortalWatch::closeWindow()
{
    QPointer<PortalWatch> self(this);
    const TunnelOutcome outcome = co_await TunnelService::instance()->portalWindow(false);
    if (!self)
        co_return;
    if (!outcome.ok)
        debugLog(QStringLiteral("⚠️ Could not end the sign-in window: ") + outcome.error);
    // Set even if the service refused; if the window is in fact still open, the next check reports
    // its seconds left and brings Window back.
    setState(State::None);
}

} // namespace lumivane
