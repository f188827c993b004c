// Disconnecting, after the user's confirmation when a screen asks for it.
#include "app/connection/connection.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/shell/navigator.h"
#include "app/vpn/wireguard_notifier.h"

namespace lumivane {

QCoro::Task<bool> showWireguardDisconnectConfirmationDialog(QObject *context)
{
    QPointer<QObject> from(context);
    if (!from)
        co_return false; // the screen that asked is gone
    co_return co_await navigator()->confirm(QStringLiteral("WireguardConfirm"));
}

// A refused confirmation returns before a controller is made, so the current tunnel and its
// controller stay untouched.
QCoro::Task<void> Connection::disconnectWireguard(QObject *context)
{
    const OwnerGuard owner(this);
    try {
        if (context) {
            const bool confirmed = co_await showWireguardDisconnectConfirmationDialog(context);
            if (!confirmed || owner.gone())
                co_return;
        }
        debugLog(QStringLiteral("🔵 Disconnecting from WireGuard..."));
        emit announced();
        // As the newest controller, this one replaces that of the last start, which is deleted if
        // idle. The QPointer shows whether it survived the wait.
        QPointer<WireguardNotifier> controller = newTunnelController();
        co_await controller->disconnect();
        if (owner.gone())
            co_return;
        // Read before the controller is handed back: if another operation began meanwhile, this
        // one is no longer the newest and tunnelOperationDone() schedules its deletion.
        if (controller && controller->failure())
            reportTunnelFailure(QStringLiteral("Disconnect Failed"), *controller->failure(), true);
        tunnelOperationDone(controller);
        debugLog(QStringLiteral("✅ Successfully disconnected from WireGuard."));
        emit announced();
    } catch (const std::exception &error) {
        // The exception may come out of a co_await during which this object was destroyed, and
        // emitting would then touch freed memory.
        if (owner.gone())
            co_return;
        debugLog(QStringLiteral("❌ Error disconnecting from WireGuard: ") + failureText(error));
        emit announced();
    }
}

} // namespace lumivane
