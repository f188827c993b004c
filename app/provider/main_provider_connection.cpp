// MainProvider's connection orchestration: connect and disconnect through one-operation tunnel
// controllers, the disconnect confirmation, stage polling, and choosing another location.
#include "app/provider/main_provider.h"

#include "app/core/http.h"

#include "app/core/debug_log.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"
#include "app/vpn/vpn_provider.h"
#include "app/vpn/wireguard_notifier.h"

#include <QCoroTimer>
#include <QNetworkAccessManager>

namespace lumivane {
namespace {

// These texts are both what the screens receive and what the code compares: kConnected decides
// when sampling starts and whether a change of location disconnects first. Use the constants
// rather than new literals.
const QString kConnected = QStringLiteral("Connected");
const QString kDisconnected = QStringLiteral("Disconnected");
const QString kConnecting = QStringLiteral("Connecting");

// Error texts pass through redaction here before they are logged.
QString failureText(const std::exception &error)
{
    return redactSecrets(QString::fromStdString(error.what()));
}

// Suspends only the calling coroutine; the event loop keeps running. The timer lives in the
// coroutine's frame, so it exists for as long as the wait does.
QCoro::Task<void> pause(std::chrono::milliseconds period)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer); // a coarse timer may end up to 5 % early
    timer.setSingleShot(true);
    timer.start(period);
    co_await timer;
}

} // namespace

// Asks the user and gives the answer. A null or already destroyed context counts as a refusal, so
// no dialog opens on behalf of a screen that has gone.
QCoro::Task<bool> showWireguardDisconnectConfirmationDialog(QObject *context)
{
    QPointer<QObject> from(context);
    if (!from)
        co_return false; // the screen that asked is gone
    co_return co_await navigator()->confirm(QStringLiteral("WireguardConfirm"));
}

// Polling asks the VPN provider for its state, so the provider is initialized first. Sampling
// starts without knowing the state, and the first tick that finds the tunnel disconnected stops
// it. A repeated run replaces the polling timer instead of adding a second one.
QCoro::Task<void> MainProvider::init()
{
    QPointer<MainProvider> self(this);
    co_await m_vpnProvider->initializeVpn();
    if (!self)
        co_return;
    startGettingStage();
    startSpeedMonitoring();
    co_await getDeviceID();
    if (!self)
        co_return;
    co_await getPublicIp();
}

// Gives every tunnel operation a controller of its own and keeps the newest one alive after its
// work ends. An idle predecessor is deleted here; a busy one is left for tunnelOperationDone. If B
// is made while A still works, A survives until its own operation ends.
WireguardNotifier *MainProvider::newTunnelController()
{
    WireguardNotifier *previous = m_newestTunnelController;
    auto *controller = new WireguardNotifier(this);
    m_newestTunnelController = controller;
    m_busyTunnelControllers.append(controller);
    if (previous && !m_busyTunnelControllers.contains(previous))
        previous->deleteLater();
    return controller;
}

// Takes the controller off the busy list and deletes it only if a newer one has replaced it; the
// newest stays until newTunnelController supersedes it. Entries that have become null are cleared
// at the same time.
void MainProvider::tunnelOperationDone(WireguardNotifier *controller)
{
    m_busyTunnelControllers.removeAll(controller);
    m_busyTunnelControllers.removeAll(nullptr);
    if (controller && controller != m_newestTunnelController)
        controller->deleteLater();
}

// The texts are taken by value because connectToWireguard does not wait for this coroutine, and
// references to its locals could dangle once it returns.
QCoro::Task<void> MainProvider::startTunnel(QPointer<WireguardNotifier> controller, QString address, QString server, QString config)
{
    QPointer<MainProvider> self(this);
    co_await controller->startVPN(address, server, config);
    if (self)
        tunnelOperationDone(controller);
}

// Registers the device on the node, obtains a configuration from the node or from the document
// store, and starts the tunnel without waiting for the result. Later progress reaches
// `connectionStatus` through getConnectionStage.
QCoro::Task<void> MainProvider::connectToWireguard(QString nodeDomain)
{
    QPointer<MainProvider> self(this);
    try {
        debugLog(QStringLiteral("🔵 Connecting to WireGuard server at ") + nodeDomain);
        // While this flag is set, getConnectionStage reports "Connecting" without asking the
        // provider, so a tick during the preparation does not show "Disconnected".
        m_isConnecting = true;
        emit changed();

        // Whether the node took the registration or not, the connect goes on.
        co_await pleaseRegisterUserInVPS(QStringLiteral("http://") + nodeDomain + QStringLiteral(":5000"));
        if (!self)
            co_return;
        debugLog(QStringLiteral("🔍 Requesting WireGuard configuration from server"));
        std::optional<QString> config = co_await getSelectedWireguardVPNConfig(nodeDomain);
        if (!self)
            co_return;
        DocumentStore &documents = DocumentStore::instance();
        co_await documents.open();
        if (!config || config->isEmpty()) {
            // The last fallback stored, possibly made for another node.
            const std::optional<Json> stored = documents.read(QStringLiteral("current_wireguard_config"));
            // A stored null counts as no configuration. Any other value that is not a text throws
            // to the handler below, which logs it, and the flag is then cleared at the end.
            if (stored && !stored->is_null()) {
                if (!stored->is_string())
                    throw std::runtime_error("the stored WireGuard configuration is not a text");
                config = QString::fromStdString(stored->get<std::string>());
            }
        }

        if (!config || config->isEmpty()) {
            debugLog(QStringLiteral("❌ WireGuard config not found"));
            m_isConnecting = false;
            showCustomSnackBar(QStringLiteral("WireGuard config not found"), QStringLiteral("Could not retrieve WireGuard configuration."));
            emit changed();
        } else {
            debugLog(QStringLiteral("✅ WireGuard configuration obtained successfully"));
            showCustomSnackBar(QStringLiteral("WireGuard config received"), QStringLiteral("Configuration obtained successfully."));

            // The generic name stands in when the selection points at no loaded location. The name
            // is used in the messages and is also passed to the tunnel.
            QString name = QStringLiteral("WireGuard Server");
            const QList<Server> &locations = m_servers.servers;
            if (!locations.isEmpty() && m_selectedServerIndex >= 0 && m_selectedServerIndex < locations.size())
                name = locations.at(m_selectedServerIndex).name();
            debugLog(QStringLiteral("🔌 Starting WireGuard VPN connection to ") + name);
            showCustomSnackBar(QStringLiteral("Connecting to WireGuard"), QStringLiteral("Starting VPN connection to ") + name + QStringLiteral("..."));

            startTunnel(newTunnelController(), nodeDomain, name, *config); // not waited for
            // Clearing the flag hands the status back to the provider: from the next tick on,
            // getConnectionStage reports what it finds there. "Connecting" fills the time until
            // then.
            m_isConnecting = false;
            m_connectionStatus = kConnecting;
            emit changed();
            debugLog(QStringLiteral("✅ WireGuard connection started successfully"));
            showCustomSnackBar(QStringLiteral("WireGuard connected"), QStringLiteral("VPN connection started successfully."));
        }
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("❌ Error connecting to WireGuard: ") + failureText(error));
    }
    if (!self)
        co_return;
    // Reached after an error as well, so a failed attempt does not leave the flag set and the
    // status stuck at "Connecting".
    m_isConnecting = false;
    emit changed();
}

// With a context the user is asked first, and a refusal returns before anything is changed.
// Without one it disconnects at once, as changeServerAndSubServer needs. The status text is not
// set here; the polling picks up the new state.
QCoro::Task<void> MainProvider::disconnectWireguard(QObject *context)
{
    QPointer<MainProvider> self(this);
    try {
        if (context) {
            const bool confirmed = co_await showWireguardDisconnectConfirmationDialog(context);
            if (!confirmed || !self)
                co_return;
        }
        debugLog(QStringLiteral("🔵 Disconnecting from WireGuard..."));
        emit changed();
        QPointer<WireguardNotifier> controller = newTunnelController();
        co_await controller->disconnect();
        if (!self)
            co_return;
        tunnelOperationDone(controller);
        debugLog(QStringLiteral("✅ Successfully disconnected from WireGuard."));
        emit changed();
    } catch (const std::exception &error) {
        // The exception may arrive after a wait during which the object was destroyed, so this
        // check has to come before the signal.
        if (!self)
            co_return;
        debugLog(QStringLiteral("❌ Error disconnecting from WireGuard: ") + failureText(error));
        emit changed();
    }
}

// Keeps a single polling timer however often it is called. The interval is read here, so a period
// changed later takes effect only at the next call.
void MainProvider::startGettingStage()
{
    if (m_stageTimer) {
        m_stageTimer->stop(); // a stopped timer cannot tick before it is gone
        m_stageTimer->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setInterval(periods().stagePolling);
    connect(timer, &QTimer::timeout, this, [this] { getConnectionStage(); });
    timer->start();
    m_stageTimer = timer;
}

// Runs on every polling tick and can be called directly. It answers from the connecting flag if
// that is set, otherwise from the provider's last known state, and an exception counts as
// disconnected. Speed sampling is started and stopped along with the state.
QString MainProvider::getConnectionStage()
{
    try {
        if (m_isConnecting) {
            m_connectionStatus = kConnecting;
            emit changed();
            return m_connectionStatus;
        }
        // The refresh answers later: each tick shows what the previous one left.
        m_vpnProvider->getStageFromVPN();
        // The old text is kept to recognise a change of state, for the start of sampling and for
        // the connection cache below.
        const QString previous = m_connectionStatus;
        switch (m_vpnProvider->status()) {
        case ConnectionStatus::disconnected:
            m_connectionStatus = kDisconnected;
            // This runs on every disconnected tick, not just on the first.
            stopSpeedMonitoring();
            break;
        case ConnectionStatus::connecting:
            m_connectionStatus = kConnecting;
            break;
        case ConnectionStatus::connected:
            m_connectionStatus = kConnected;
            // Sampling is started only on the step into "Connected": the ticks Connecting,
            // Connected, Connected start it once.
            if (previous != kConnected)
                startSpeedMonitoring();
            break;
        case ConnectionStatus::disconnecting:
            m_connectionStatus = QStringLiteral("Disconnecting");
            break;
        case ConnectionStatus::error:
            m_connectionStatus = QStringLiteral("Error");
            stopSpeedMonitoring();
            break;
        }
        // Connections kept open from before the tunnel came up (or went down) still take the old
        // path; requests after the change must open new ones, or the public IP shown is stale.
        if ((previous == kConnected) != (m_connectionStatus == kConnected))
            networkManager()->clearConnectionCache();
        emit changed();
        return m_connectionStatus;
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error getting connection stage: ") + failureText(error));
    }
    // Since the status is now "Disconnected", a later tick that finds the tunnel up counts as a
    // new connection and starts sampling again.
    m_connectionStatus = kDisconnected;
    stopSpeedMonitoring();
    emit changed();
    return m_connectionStatus;
}

// Takes the new choice into memory, stores it, closes the list screen, ends a running tunnel and
// connects to the chosen node. The members are set before the first wait, so the connect uses the
// new choice even when storing fails.
QCoro::Task<void> MainProvider::changeServerAndSubServer(int serverIndex, int subServerIndex, QObject *context)
{
    QPointer<MainProvider> self(this);
    QPointer<QObject> screen(context);
    m_selectedServerIndex = serverIndex;
    m_selectedSubServerIndex = subServerIndex;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        // loadSelectedServer reads these two keys back and needs both, so the names and the text
        // form must stay the same on both sides.
        co_await store->setString(QStringLiteral("selectedServerIndex"), indexToText(serverIndex));
        co_await store->setString(QStringLiteral("selectedSubServerIndex"), indexToText(subServerIndex));
    } catch (const std::exception &error) {
        // The choice still holds for this run; only a restart forgets it.
        debugLog(QStringLiteral("⚠️ Selected server not stored: ") + failureText(error));
    }
    if (!self)
        co_return;
    // Only the list screen that made the choice is closed, and only while it is still open.
    if (screen)
        navigator()->pop();
    emit changed();

    // Only an established tunnel is taken down first; in any other state the connect follows
    // directly. No context is passed, so the user is not asked to confirm.
    if (m_connectionStatus == kConnected) {
        co_await disconnectWireguard();
        if (!self)
            co_return;
        co_await pause(periods().serverChangePause);
        if (!self)
            co_return;
    }
    // The domain is resolved only now, from the members. If another choice was made during the
    // waits above, this connect goes to the later one.
    co_await connectToWireguard(getRandomServerDomain());
    if (!self)
        co_return;
    emit changed();
}

} // namespace lumivane
