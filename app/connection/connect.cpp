// Connecting to a node: register this device, get its configuration, start the tunnel.
#include "app/connection/connection.h"

#include "app/catalogue/catalogue.h"
#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/core/snack_bar.h"
#include "app/provisioning/provisioning.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/tunnel_service.h"
#include "app/vpn/wireguard_notifier.h"

namespace lumivane {

// The order is fixed: let the kill switch pass requests to the node, register, fetch the
// configuration, withdraw that permission, and use the stored configuration if the node gave none.
// The coroutine ends once startTunnel() is launched, so a tunnel that fails later is reported
// there and not by the catch below. `nodeDomain` is taken by value because it is read again after
// several suspensions.
QCoro::Task<void> Connection::connectToWireguard(QString nodeDomain)
{
    const OwnerGuard owner(this);
    try {
        debugLog(QStringLiteral("🔵 Connecting to WireGuard server at ") + nodeDomain);
        // Set before the first co_await. Besides the property, the change to true clears
        // m_takePushedStages, so a stage pushed for the old tunnel does not go straight to the
        // status text.
        setConnecting(true);
        emit announced();

        // A kill switch that blocks (a tunnel being replaced, one that died with the service) lets
        // these two requests reach the node, where the tunnel cannot carry them, and nothing else.
        TunnelService *tunnel = TunnelService::instance();
        // A refusal is only logged and the connect goes on, since the node may still be reachable.
        // A missing service is not even logged.
        if (const TunnelOutcome opened = co_await tunnel->allowProvisioning(nodeDomain, true); !opened.ok && !opened.serviceMissing)
            debugLog(QStringLiteral("⚠️ The kill switch may keep the node from answering: ") + redactSecrets(opened.error));
        // This object may be destroyed while the coroutine is suspended, and m_provisioning must
        // not be read after that.
        if (owner.gone())
            co_return;
        // Whether the node took the registration or not, the connect goes on.
        co_await m_provisioning->pleaseRegisterUserInVPS(QStringLiteral("http://") + nodeDomain + QStringLiteral(":5000"));
        if (owner.gone())
            co_return;
        debugLog(QStringLiteral("🔍 Requesting WireGuard configuration from server"));
        std::optional<QString> config = co_await m_provisioning->getSelectedWireguardVPNConfig(nodeDomain);
        if (owner.gone())
            co_return;
        // Both requests are over, so the permission ends here, before any tunnel is started and
        // also when the node returned no configuration.
        co_await tunnel->allowProvisioning(nodeDomain, false);
        if (owner.gone())
            co_return;
        DocumentStore &documents = DocumentStore::instance();
        co_await documents.open();
        // No answer and an empty text count the same: both lead to the stored configuration.
        if (!config || config->isEmpty()) {
            // The last fallback stored, possibly made for another node.
            const std::optional<Json> stored = documents.read(QStringLiteral("current_wireguard_config"));
            // A missing document and a JSON null both mean that nothing is stored. Any other value
            // that is not a text, such as the number 5, throws and ends in the catch below as
            // "Connection Failed".
            if (stored && !stored->is_null()) {
                if (!stored->is_string())
                    throw std::runtime_error("the stored WireGuard configuration is not a text");
                config = QString::fromStdString(stored->get<std::string>());
            }
        }

        // Tested a second time because the stored configuration may be absent or empty too.
        if (!config || config->isEmpty()) {
            debugLog(QStringLiteral("❌ WireGuard config not found"));
            setConnecting(false);
            // The node's own failure says more than "not found": it stays what the user reads.
            Notice notice = m_provisioning->configurationFailure();
            if (!isFailure(notice))
                notice = {.cause = NoticeCause::NoConfiguration, .aboutConnection = true};
            // Title and message are replaced in both cases. What is kept of the node's own failure
            // is its cause and whatever else the notice carries.
            notice.title = QStringLiteral("WireGuard config not found");
            notice.message = QStringLiteral("Could not retrieve WireGuard configuration.");
            raiseNotice(notice);
            emit announced();
        } else {
            debugLog(QStringLiteral("✅ WireGuard configuration obtained successfully"));
            showSnackBar(QStringLiteral("WireGuard config received"), QStringLiteral("Configuration obtained successfully."));

            // The general name stands when the selection does not fit the catalogue: with three
            // locations, index 3 fails the `selected < size` test and "WireGuard Server" is used.
            QString name = QStringLiteral("WireGuard Server");
            const QList<Server> &locations = m_catalogue->servers().servers;
            const int selected = m_catalogue->selectedServerIndex();
            if (!locations.isEmpty() && selected >= 0 && selected < locations.size())
                name = locations.at(selected).name();
            debugLog(QStringLiteral("🔌 Starting WireGuard VPN connection to ") + name);
            showSnackBar(QStringLiteral("Connecting to WireGuard"),
                         QStringLiteral("Starting VPN connection to ") + name + QStringLiteral("..."));

            // The task starts running at once and goes on after its handle is dropped. It gets its
            // own copies of the texts, since this coroutine's locals are gone before the tunnel
            // operation ends.
            startTunnel(newTunnelController(), nodeDomain, name, *config); // not waited for
            setConnecting(false);
            setStatus(QStringLiteral("Connecting"));
            emit announced();
            debugLog(QStringLiteral("✅ WireGuard connection started successfully"));
            showSnackBar(QStringLiteral("WireGuard connected"), QStringLiteral("VPN connection started successfully."));
        }
    } catch (const std::exception &error) {
        // An exception may quote part of the configuration, so the text is redacted for the log
        // and for the notice alike.
        debugLog(QStringLiteral("❌ Error connecting to WireGuard: ") + failureText(error));
        raiseNotice({.title = QStringLiteral("Connection Failed"),
                     .message = QStringLiteral("The connection could not be started: ") + failureText(error),
                     .cause = NoticeCause::Failure,
                     .aboutConnection = true});
    }
    if (owner.gone())
        co_return;
    // After an exception this is what ends the connecting state. Where a branch above has already
    // cleared the flag, setConnecting() returns early and signals nothing more.
    setConnecting(false);
    emit announced();
}

} // namespace lumivane
