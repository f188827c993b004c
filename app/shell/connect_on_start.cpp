/*
 * Takes one attempt at a connect through a chain of checks, where the first that fails ends it
 * with false: the per-process flag, the setting, the stored token and choice, the loaded catalogue
 * and the tunnel's state. The stored indexes are read just to learn that a choice was made; the
 * values used come from the provider, so its catalogue has to be loaded before the call. After
 * each wait the owner guard is asked before `main` is touched.
 */
#include "app/shell/connect_on_start.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/core/settings.h"
#include "app/provider/main_provider.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/vpn_provider.h"

namespace lumivane {
namespace {

bool &tried()
{
    static bool once = false;
    return once;
}

} // namespace

void resetConnectOnStartForTesting()
{
    tried() = false;
}

QCoro::Task<bool> connectOnStart(MainProvider *main)
{
    if (tried() || !settings().connectOnStart || !main)
        co_return false;
    // Set before the first wait, so a second call made while this one is suspended returns false.
    // A run that stops at a later check has used up the attempt; a switched-off setting or a null
    // `main` has not.
    tried() = true;
    const OwnerGuard owner(main);

    bool signedIn = false;
    bool chosen = false;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        signedIn = !store->getString(QStringLiteral("token")).value_or(QString()).isEmpty();
        chosen =
            store->getString(QStringLiteral("selectedServerIndex")) && store->getString(QStringLiteral("selectedSubServerIndex"));
    } catch (const StoreError &error) {
        debugLog(QStringLiteral("⚠️ Connect on start: the preferences cannot be read: ") + error.message());
        co_return false;
    }
    if (owner.gone())
        co_return false;
    if (!signedIn || !chosen) {
        debugLog(QStringLiteral("🔵 Connect on start: %1")
                     .arg(!signedIn ? QStringLiteral("not signed in") : QStringLiteral("no location chosen yet")));
        co_return false;
    }
    // A selection the catalogue no longer holds is not the user's choice: no connect to a fallback.
    const QList<Server> &locations = main->servers().servers;
    const int server = main->selectedServerIndex();
    const int subServer = main->selectedSubServerIndex();
    // With three servers the indexes 0 to 2 pass, while -1 and 3 stop here. The server index is
    // tested first because `at(server)` needs it in range.
    if (server < 0 || server >= locations.size() || subServer < 0 || subServer >= locations.at(server).subServers().size()) {
        debugLog(QStringLiteral("⚠️ Connect on start: the chosen location is not in the server list"));
        co_return false;
    }
    // A tunnel the service kept up (or is bringing back) is left as it is.
    co_await main->vpnProvider()->getStageFromVPN();
    if (owner.gone())
        co_return false;
    if (main->vpnProvider()->status() != ConnectionStatus::disconnected || main->isConnecting()) {
        debugLog(QStringLiteral("🔵 Connect on start: a connection is already under way"));
        co_return false;
    }
    debugLog(QStringLiteral("🔵 Connect on start: ") + main->selectedServerName() + QStringLiteral(", ") +
             main->selectedSubServerName());
    main->connectToWireguard(main->getRandomServerDomain()); // not waited for
    co_return true;
}

} // namespace lumivane
