#include "app/vpn/wireguard_notifier.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"

#include <QCoroTimer>
#include <QTimer>

namespace lumivane {
namespace {

// These three are written together by startVPN and read together by disconnect for its forced
// cycle; initialize also restores the server name from the first.
const QString kLastServerKey = QStringLiteral("last_wg_server");
const QString kLastAddressKey = QStringLiteral("last_wg_address");
const QString kLastConfigKey = QStringLiteral("last_wg_config");
const QString kHistoryKey = QStringLiteral("wg_connection_history");

QString interfaceName()
{
    return QString::fromLatin1(WireguardNotifier::kInterfaceName);
}

// A stored text; a missing value, or one of another kind, reads as empty.
QString storedText(const QString &key)
{
    // The kind is checked before get, which throws for a JSON value that is not a string.
    const auto value = DocumentStore::instance().read(key);
    return value && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

// Failure texts come from outside; keep any key material they might quote out of the log.
QString shown(const QString &failure)
{
    return redactSecrets(failure);
}

// ISO 8601 extended local date and time without a zone: milliseconds, and microseconds when set.
QString historyTime(const LocalTimestamp &at)
{
    // Characters 0 to 9 hold the date, as in "2024-05-01", so index 10 is the separator between
    // date and time. The text must be longer than ten characters.
    QString text = at.toText();
    text[10] = QLatin1Char('T');
    return text;
}

// The timer lives in the coroutine's frame and so lasts through the wait. It is started before it
// is awaited, since an idle timer would have no timeout to wait for.
QCoro::Task<void> pause(std::chrono::milliseconds period)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer); // never early: the service needs the whole pause
    timer.setSingleShot(true);
    timer.start(period);
    co_await timer;
}

} // namespace

// An empty text is still a given value and replaces the field; only nullopt keeps it. So
// copyWith(denied, nullopt, text) changes the stage and the message but keeps the server.
WireguardState WireguardState::copyWith(std::optional<TunnelStage> stage, std::optional<QString> connectedServer,
                                        std::optional<QString> errorMessage) const
{
    WireguardState next = *this;
    if (stage)
        next.m_stage = *stage;
    if (connectedServer)
        next.m_connectedServer = std::move(*connectedServer);
    if (errorMessage)
        next.m_errorMessage = std::move(*errorMessage);
    return next;
}

WireguardNotifier::WireguardNotifier(QObject *parent)
    : QObject(parent), m_tunnelService(TunnelService::instance()), m_state(WireguardState::initial())
{
    initialize(); // runs alongside whatever the caller does next
}

// After construction the state changes only through here, so each new state is announced, even one
// equal to the last.
void WireguardNotifier::setState(WireguardState state)
{
    m_state = std::move(state);
    emit changed();
}

QCoro::Task<void> WireguardNotifier::initialize()
{
    const OwnerGuard owner(this);
    QString failure;
    // The loop runs once; it only lets each step leave by break to the shared failure handling
    // below, so a later step runs only after the earlier ones succeeded.
    do {
        const TunnelOutcome initialized = co_await m_tunnelService->initialize(interfaceName());
        if (owner.gone())
            co_return;
        if (!initialized.ok) {
            failure = initialized.error;
            break;
        }
        const TunnelOutcome current = co_await m_tunnelService->stage();
        if (owner.gone())
            co_return;
        if (!current.ok) {
            failure = current.error;
            break;
        }
        // The server must be restored before pushes arrive, because onStage takes the name for its
        // history entry from the state. Setting the queried stage before subscribing also keeps it
        // from overwriting a newer pushed one.
        setState(m_state.copyWith(current.stage, storedText(kLastServerKey)));
        // The lambda holds a bare pointer to this object; passing the object as owner to
        // listenToStages is what ends the calls with its life.
        TunnelService::StageListener listener = [this](TunnelStage stage) { onStage(stage); };
        const TunnelOutcome listening = co_await m_tunnelService->listenToStages(this, std::move(listener));
        if (owner.gone())
            co_return;
        if (!listening.ok)
            failure = listening.error;
    } while (false);
    // Null means that no step stored a failure. Testing for null rather than empty still counts an
    // empty, non-null service text as one.
    if (!failure.isNull())
        setState(m_state.copyWith(TunnelStage::denied, std::nullopt, QStringLiteral("Init error: ") + failure));
}

// Only pushed stages come here, so a history entry is written for a connected push, not for a
// connected stage found by the query in initialize or assumed by startVPN.
void WireguardNotifier::onStage(TunnelStage stage)
{
    WireguardState next = m_state.copyWith(stage);
    if (stage == TunnelStage::connected)
        _saveConnectionToHistory(m_state.connectedServer()); // not waited for
    else if (stage == TunnelStage::denied)
        next = next.copyWith(std::nullopt, std::nullopt, QStringLiteral("VPN connection error"));
    setState(std::move(next));
}

QCoro::Task<void> WireguardNotifier::startVPN(QString address, QString server, QString config, bool isReconnect)
{
    const OwnerGuard owner(this);
    TunnelOutcome failed{.ok = false};
    m_failure.reset();
    try {
        if (!isReconnect)
            setState(m_state.copyWith(TunnelStage::connecting, server));
        DocumentStore &documents = DocumentStore::instance();
        co_await documents.write(kLastServerKey, server.toStdString());
        co_await documents.write(kLastAddressKey, address.toStdString());
        co_await documents.write(kLastConfigKey, config.toStdString());

        TunnelService *service = m_tunnelService; // process-wide: outlives this controller
        const TunnelOutcome initialized = co_await service->initialize(interfaceName());
        if (!initialized.ok)
            debugLog(QStringLiteral("WireGuard initialization warning (may be already initialized): ") +
                     shown(initialized.error));

        const TunnelOutcome started = co_await service->start(address, config, QString::fromLatin1(kProviderBundleIdentifier));
        if (owner.gone())
            co_return;
        if (started.ok)
            co_return; // the stage follows from the service's next report
        const QString lower = started.error.toLower();
        if (lower.contains(QLatin1String("already running")) || lower.contains(QLatin1String("service is already running"))) {
            debugLog(QStringLiteral("WireGuard service is already running, which may indicate an active connection"));
            setState(m_state.copyWith(TunnelStage::connected, server));
            co_return;
        }
        failed = started;
    } catch (const std::exception &error) {
        failed.error = QString::fromStdString(error.what());
    }
    if (owner.gone())
        co_return;
    m_failure = failed;
    setState(m_state.copyWith(TunnelStage::denied, std::nullopt, QStringLiteral("Start failed: ") + failed.error));
    if (!isReconnect) {
        debugLog(QStringLiteral("Retrying WireGuard connection once after failure"));
        co_await startVPN(address, server, config, true);
    }
}

QCoro::Task<void> WireguardNotifier::disconnect()
{
    const OwnerGuard owner(this);
    m_failure.reset();
    setState(m_state.copyWith(TunnelStage::disconnecting));
    const TunnelOutcome stopped = co_await m_tunnelService->stop();
    if (owner.gone())
        co_return;
    if (stopped.ok) {
        setState(m_state.copyWith(TunnelStage::disconnected));
        debugLog(QStringLiteral("WireGuard VPN stopped successfully"));
        co_return;
    }
    if (stopped.serviceMissing) {
        debugLog(QStringLiteral("Plugin not available error (expected on simulators): ") + shown(stopped.error));
        setState(m_state.copyWith(TunnelStage::disconnected));
        co_return;
    }
    const QString lower = stopped.error.toLower();
    if (lower.contains(QLatin1String("service is not running")) || lower.contains(QLatin1String("not active")) ||
        lower.contains(QLatin1String("not found"))) {
        debugLog(QStringLiteral("Service was not running: ") + shown(stopped.error));
        setState(m_state.copyWith(TunnelStage::disconnected));
        co_return;
    }

    // The service could not say that the tunnel is down: take it through a whole cycle with the
    // last known tunnel, which clears a tunnel stuck half-way.
    TunnelOutcome failed = stopped;
    const QString server = storedText(kLastServerKey);
    const QString address = storedText(kLastAddressKey);
    const QString config = storedText(kLastConfigKey);
    if (!server.isEmpty() && !config.isEmpty()) {
        debugLog(QStringLiteral("Attempting force reconnect and disconnect"));
        co_await startVPN(address, server, config, true);
        if (owner.gone())
            co_return;
        co_await pause(kForcedCyclePause);
        if (owner.gone())
            co_return;
        const TunnelOutcome again = co_await m_tunnelService->stop();
        if (owner.gone())
            co_return;
        if (again.ok) {
            m_failure.reset(); // the forced start may have failed; the tunnel is down all the same
            setState(m_state.copyWith(TunnelStage::disconnected));
            co_return;
        }
        failed = again;
        debugLog(QStringLiteral("Final disconnect attempt failed: ") + shown(failed.error));
    }
    m_failure = failed;
    setState(m_state.copyWith(TunnelStage::denied, std::nullopt, QStringLiteral("Disconnect failed: ") + failed.error));
    debugLog(QStringLiteral("WireGuard disconnect error: ") + shown(failed.error));
}

// Works on its own copy of the server and touches no member, so it needs no owner guard and may
// finish after the controller is gone. Stored entries that are not strings are dropped on
// rewriting.
QCoro::Task<void> WireguardNotifier::_saveConnectionToHistory(QString server)
{
    QStringList history;
    if (const auto stored = DocumentStore::instance().read(kHistoryKey); stored && stored->is_array()) {
        for (const auto &entry : *stored) {
            if (entry.is_string())
                history << QString::fromStdString(entry.get<std::string>());
        }
    }
    const QString entry = server + QLatin1Char(',') + historyTime(LocalTimestamp::now());
    // Trimming comes before the append, hence >=: 10 stored entries shrink to 9 and the new one
    // makes 10 again.
    while (history.size() >= kHistoryLimit)
        history.removeFirst();
    history << entry;

    Json list = Json::array();
    for (const QString &item : history)
        list.push_back(item.toStdString());
    // Nobody awaits this task, so a failed write has to be caught and logged here.
    try {
        co_await DocumentStore::instance().write(kHistoryKey, std::move(list));
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Failed to save WireGuard connection history: ") + QString::fromStdString(error.what()));
    }
}

} // namespace lumivane
