// Signing out: back to a guest session on the sign-in screen.
#include "app/account/user_account.h"

#include "app/core/debug_log.h"
#include "app/provider/auth_provider.h"
#include "app/provider/google_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"

namespace lumivane {

QCoro::Task<bool> UserAccount::signOut()
{
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_await store->clear();
    } catch (const StoreError &error) {
        // The old session is still stored: going on would show a sign-in screen to a signed-in user.
        debugLog(QStringLiteral("❌ Error signing out: ") + error.message());
        co_return false;
    }
    co_await AppScope::instance().googleProvider()->discontinueWithGoogle();
    co_await AppScope::instance().authProvider()->startGuestSession();
    navigator()->replaceAll(QStringLiteral("Loginpage"));
    co_return true;
}

} // namespace lumivane
