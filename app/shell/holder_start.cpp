/*
 * Brings the state holders up in a fixed order and reads the stored values that start-up depends
 * on. The owner guard is asked after each wait, so an owner destroyed midway ends the sequence
 * before its next step.
 */
#include "app/shell/holder_start.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/vpn_provider.h"

namespace lumivane {

// The key is taken by value so that the coroutine still owns it after waiting for the store.
QCoro::Task<std::optional<QVariant>> storedValue(QString key)
{
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_return store->get(key);
    } catch (const StoreError &error) {
        debugLog(QStringLiteral("⚠️ Could not read \"%1\": %2").arg(key, error.message()));
        co_return std::nullopt;
    }
}

bool isConsent(const std::optional<QVariant> &value)
{
    // Absent, no, or a value of another kind all mean "not accepted".
    return value && value->typeId() == QMetaType::Bool && value->toBool();
}

QCoro::Task<bool> startHolders(const QObject *owner)
{
    const OwnerGuard guard(owner);
    const std::optional<QVariant> token = co_await storedValue(QStringLiteral("token"));
    if (guard.gone())
        co_return false;
    // A missing token, an empty one and a store that cannot be read all lead to a guest session.
    if (!token || token->toString().isEmpty())
        co_await AppScope::instance().authProvider()->startGuestSession();
    if (guard.gone())
        co_return false;

    MainProvider *main = AppScope::instance().mainProvider();
    debugLog(QStringLiteral("Goto"));
    co_await main->vpnProvider()->initializeVpn();
    if (guard.gone())
        co_return false;
    co_await main->pleaseGetServers();
    if (guard.gone())
        co_return false;
    // Polling and sampling begin after the waits for the VPN side and the catalogue have ended.
    main->startGettingStage();
    main->startSpeedMonitoring();
    co_await main->pleaseGetUser();
    if (guard.gone())
        co_return false;
    co_await main->getDeviceID();
    co_return !guard.gone();
}

} // namespace lumivane
