/*
 * Keeps one connection status from two sources: stage reports of the tunnel service, asked for or
 * pushed, which meet in applyStage(), and the IKEv2 connect and disconnect, which set a passing
 * status that the next report settles. A lost or failed connection starts a one-shot timer that
 * disconnects and then connects to the last server again. Settings, connect time and history live
 * in the preferences store. Since the object can be destroyed during a wait, coroutines that use
 * members afterwards create an OwnerGuard first and check it before going on.
 */
#include "app/vpn/vpn_provider.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"
#include "app/vpn/tunnel_service.h"
#include "app/vpn/wireguard_notifier.h"

#include <QTimer>

#include <stdexcept>

namespace lumivane {
namespace {

// Stored data is found under these exact texts; with a changed key, values saved earlier would
// read as absent.
const QString kConnectTimeKey = QStringLiteral("connectTime");
const QString kHistoryKey = QStringLiteral("connection_history");
const QString kKillSwitchKey = QStringLiteral("kill_switch_enabled");

// Supplies wording for error messages only. Kinds other than a boolean and a text list are all
// called a text.
QString kindOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QStringLiteral("a boolean");
    case QMetaType::QStringList:
        return QStringLiteral("a text list");
    default:
        return QStringLiteral("a text");
    }
}

// A stored value of another kind than the setting's is a failure; an absent one is the default.
bool readBool(const PreferencesStore &store, const QString &key, bool fallback)
{
    const auto value = store.get(key);
    if (!value)
        return fallback;
    // QVariant would convert silently, a text "yes" to true for example, so the kind is checked
    // before the value is used.
    if (value->typeId() != QMetaType::Bool)
        throw std::runtime_error(QStringLiteral("\"%1\" holds %2, not a boolean").arg(key, kindOf(*value)).toStdString());
    return value->toBool();
}

// An absent key gives an empty text, which for the server address means that there is nothing to
// reconnect to.
QString readText(const PreferencesStore &store, const QString &key)
{
    const auto value = store.get(key);
    if (!value)
        return {};
    if (value->typeId() != QMetaType::QString)
        throw std::runtime_error(QStringLiteral("\"%1\" holds %2, not a text").arg(key, kindOf(*value)).toStdString());
    return value->toString();
}

QString failureText(const std::exception &error)
{
    return QString::fromStdString(error.what());
}

} // namespace

VpnProvider::VpnProvider(QObject *parent)
    : QObject(parent), m_engine(std::make_unique<IKEv2Engine>()), m_reconnectTimer(new QTimer(this))
{
    // One error leads to one attempt; another follows only if a new error starts the timer again.
    m_reconnectTimer->setSingleShot(true);
    // Qt's default coarse timer may be off by about 5 percent, 50 ms on this one-second delay.
    m_reconnectTimer->setTimerType(Qt::PreciseTimer);
    connect(m_reconnectTimer, &QTimer::timeout, this, [this] { reconnectAfterError(); });
    // Stays last: the coroutine runs inside the constructor until its first real wait and needs
    // the engine and the timer in place. A changed() sent during that stretch reaches nobody, as
    // no one can be connected yet.
    _initialize(); // nobody waits for the first run
}

VpnProvider::~VpnProvider()
{
    // Coroutines still waiting are not cancelled here; they find the owner gone when they resume.
    m_reconnectTimer->stop();
}

bool VpnProvider::reconnectPending() const
{
    return m_reconnectTimer->isActive();
}

// Runs the whole sequence again, so stored settings replace the ones in memory.
QCoro::Task<void> VpnProvider::initializeVpn()
{
    co_await _initialize();
}

QCoro::Task<void> VpnProvider::_initialize()
{
    const OwnerGuard owner(this);
    try {
        // Only taking the handle can fail here; the service's own answer is not waited for.
        TunnelService *service = TunnelService::instance();
        service->initialize(QString::fromLatin1(WireguardNotifier::kInterfaceName));
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Failed to initialize VPN provider: ") + failureText(error));
        emit changed();
        co_return;
    }
    // Awaited before the stage is asked for, because a noConnection answer consults the server
    // address and the reconnect settings at once. With the address still empty, no reconnect would
    // be scheduled.
    co_await _loadSettings();
    if (owner.gone())
        co_return;
    debugLog(QStringLiteral("Initializing VPN provider..."));
    getStageFromVPN(); // not waited for
}

QCoro::Task<void> VpnProvider::_loadSettings()
{
    const OwnerGuard owner(this);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        if (owner.gone())
            co_return;
        // The values are taken one by one. If one has the wrong kind, those before it are already
        // set, those after it keep what they had, and changed() is not sent from here.
        m_autoReconnect = readBool(*store, QStringLiteral("auto_reconnect"), true);
        m_serverAddress = readText(*store, QStringLiteral("last_server_address"));
        m_serverName = readText(*store, QStringLiteral("last_server_name"));
        m_ikev2Username = readText(*store, QStringLiteral("ikev2_username"));
        m_ikev2Password = readText(*store, QStringLiteral("ikev2_password"));
        m_killSwitch = readBool(*store, kKillSwitchKey, false);
        if (m_killSwitch) {
            // Goes through the same path as switching it on by hand, which writes the value back
            // and sends its own changed().
            co_await setKillSwitch();
            if (owner.gone())
                co_return;
        }
        emit changed();
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Failed to load settings: ") + failureText(error));
    }
}

QCoro::Task<bool> VpnProvider::setKillSwitch()
{
    const OwnerGuard owner(this);
    // Set before the save, so the switch counts for reconnects in this run even when storing it
    // fails and the answer is false.
    m_killSwitch = true;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_await store->setBool(kKillSwitchKey, true);
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Failed to set kill switch: ") + failureText(error));
        co_return false;
    }
    // The value is stored by now, so the answer is true even if the provider has gone; only the
    // signal is skipped.
    if (!owner.gone())
        emit changed();
    co_return true;
}

QCoro::Task<void> VpnProvider::getStageFromVPN()
{
    const OwnerGuard owner(this);
    // Must be read before the wait. If it is 4 when the question goes out and a push makes it 5,
    // the answer is dropped.
    const quint64 pushesBefore = m_pushedStages;
    const TunnelOutcome current = co_await TunnelService::instance()->stage();
    if (owner.gone() || !current.ok)
        co_return; // a failed query changes nothing
    if (m_pushedStages != pushesBefore)
        co_return; // the push that came in meanwhile is at least as new as this answer
    applyStage(current.stage);
}

void VpnProvider::takePushedStage(TunnelStage stage)
{
    // Counted for every stage, including those that leave the status alone, since any push is
    // newer than a query still open.
    ++m_pushedStages;
    applyStage(stage);
}

void VpnProvider::applyStage(TunnelStage stage)
{
    // A long wait for the tunnel to come back; the status stays what it was ("connecting").
    if (stage == TunnelStage::waitingConnection)
        m_stillTrying = true;
    else if (stage == TunnelStage::connected || stage == TunnelStage::connecting || stage == TunnelStage::disconnecting ||
             stage == TunnelStage::disconnected || stage == TunnelStage::noConnection)
        m_stillTrying = false;
    // The status changes for five stages only. With denied or authenticating, for example, both
    // the status and m_stillTrying stay as they were.
    switch (stage) {
    case TunnelStage::connected:
        m_status = ConnectionStatus::connected;
        break;
    case TunnelStage::disconnected:
        m_status = ConnectionStatus::disconnected;
        break;
    case TunnelStage::connecting:
        m_status = ConnectionStatus::connecting;
        break;
    case TunnelStage::disconnecting:
        m_status = ConnectionStatus::disconnecting;
        break;
    case TunnelStage::noConnection:
        m_status = ConnectionStatus::disconnected;
        // Called after the status is set; it only starts the timer, so receivers of changed() see
        // disconnected with a reconnect possibly pending.
        _handleConnectionError();
        break;
    default:
        break; // the other stages say nothing about the connection
    }
    // Sent for every report, even when nothing differs from before.
    emit changed();
}

void VpnProvider::_handleConnectionError()
{
    // Either setting is enough: with the kill switch on, the connection is retried even if
    // automatic reconnect is off.
    if (!m_autoReconnect && !m_killSwitch)
        return;
    if (m_serverAddress.isEmpty())
        return;
    m_reconnectTimer->start(kReconnectDelay); // restarts a pending one: the reconnect follows the last error
}

QCoro::Task<void> VpnProvider::reconnectAfterError()
{
    const OwnerGuard owner(this);
    debugLog(QStringLiteral("Attempting to reconnect after error..."));
    // The answer is ignored, so the new connect is tried even when the disconnect was refused or
    // failed.
    co_await pleasedisconnectIKEAV2();
    if (owner.gone())
        co_return;
    // Read after the disconnect, so this is the server known now and not the one from when the
    // error came. The arguments are copies, since the callee assigns these same members.
    co_await connectTheIKEAV2(m_serverAddress, m_serverName);
}

QCoro::Task<bool> VpnProvider::connectTheIKEAV2(QString serverAddress, QString serverName)
{
    const OwnerGuard owner(this);
    // A connect replaces a pending reconnect, which would otherwise tear this attempt down when
    // its time came.
    m_reconnectTimer->stop();
    m_status = ConnectionStatus::connecting;
    // Kept before the outcome is known, because a reconnect after a failure needs the address of
    // the attempt that failed.
    m_serverAddress = serverAddress;
    m_serverName = serverName;
    emit changed();

    QString failure;
    try {
        const bool accepted = co_await m_engine->connect(m_ikev2Password, serverAddress, m_ikev2Username);
        if (owner.gone())
            co_return accepted;
        if (accepted) {
            // Connect time and history are written only for an accepted call. A failure to store
            // the time lands in the catch below and counts as a failed connection, while
            // saveConnectionToHistory() deals with its own.
            PreferencesStore *store = co_await PreferencesStore::instance();
            co_await store->setString(kConnectTimeKey, LocalTimestamp::now().toText());
            co_await saveConnectionToHistory(serverAddress, LocalTimestamp::now().toText());
            if (owner.gone())
                co_return accepted;
        }
        emit changed(); // a refused connect stays "connecting" until the next stage report
        co_return accepted;
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    if (owner.gone())
        co_return false;
    debugLog(QStringLiteral("Connection failed: ") + failure);
    // The one place that sets this status. It is reached by an exception, not by an engine that
    // answered false, so only an exception schedules a reconnect from here.
    m_status = ConnectionStatus::error;
    _handleConnectionError();
    emit changed();
    co_return false;
}

QCoro::Task<bool> VpnProvider::pleasedisconnectIKEAV2()
{
    const OwnerGuard owner(this);
    // Without this, a reconnect already scheduled would bring the connection back up to a second
    // after the user ended it.
    m_reconnectTimer->stop();
    m_status = ConnectionStatus::disconnecting;
    emit changed();
    QString failure;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        // Removed before the engine is asked, so the connect time is gone even when the disconnect
        // is refused.
        co_await store->remove(kConnectTimeKey);
        // The engine belongs to the provider, so it must not be touched once the owner is gone.
        if (owner.gone())
            co_return false;
        const bool accepted = co_await m_engine->disconnect();
        if (!owner.gone())
            emit changed(); // stays "disconnecting" until the next stage report
        co_return accepted;
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    // Unlike a failed connect, this sets no error status and schedules no retry.
    debugLog(QStringLiteral("Disconnection failed: ") + failure);
    if (!owner.gone())
        emit changed();
    co_return false;
}

QCoro::Task<void> VpnProvider::saveConnectionToHistory(QString server, QString timestamp)
{
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        QStringList history;
        if (const auto stored = store->get(kHistoryKey)) {
            // Leaving by exception here means that a value of another kind is not overwritten with
            // a new list.
            if (stored->typeId() != QMetaType::QStringList)
                throw std::runtime_error(
                    QStringLiteral("\"%1\" holds %2, not a text list").arg(kHistoryKey, kindOf(*stored)).toStdString());
            history = stored->toStringList();
        }
        // The values go in as they are, unescaped: this is the entry's established form.
        history << QStringLiteral("{\"server\":\"") + server + QStringLiteral("\",\"timestamp\":\"") + timestamp +
                       QStringLiteral("\"}");
        // The newest entry is at the end, so the oldest goes first: 20 stored entries and a new
        // one make 21, and one is removed. The loop also shortens a stored list that was longer.
        while (history.size() > kHistoryLimit)
            history.removeFirst();
        co_await store->setStringList(kHistoryKey, history);
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Failed to save connection history: ") + failureText(error));
    }
}

} // namespace lumivane
