/*
 * Derives the signed-in state from the stored token; refreshSignedIn() passes it on to a screen's
 * flag.
 */
#include "app/screens/widgets/session_token.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/storage/preferences_store.h"

namespace lumivane {

QCoro::Task<bool> hasSessionToken()
{
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_return !store->getString(QStringLiteral("token")).value_or(QString()).isEmpty();
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("⚠️ Sign-in state not read: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}

QCoro::Task<void> refreshSignedIn(const QObject *owner, bool *signedIn, std::function<void()> changed)
{
    const OwnerGuard guard(owner);
    const bool now = co_await hasSessionToken();
    // The guard comes first: `signedIn` points into the owner and must not be read once that is
    // gone.
    if (guard.gone() || now == *signedIn)
        co_return;
    *signedIn = now;
    // Called after the flag is set, so listeners read the new value.
    changed();
}

} // namespace lumivane
