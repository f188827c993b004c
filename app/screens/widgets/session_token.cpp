#include "app/screens/widgets/session_token.h"

#include "app/core/debug_log.h"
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

} // namespace lumivane
