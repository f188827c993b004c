// Deleting the account on the backend, with the home screen's dialogs.
#include "app/account/user_account.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/peer_json.h"
#include "app/core/settings.h"
#include "app/storage/preferences_store.h"

namespace lumivane {
namespace {

// The hooks of a screen that may have closed while the request ran.
template<typename Hook, typename... Args>
void call(const QPointer<QObject> &screen, const Hook &hook, Args &&...args)
{
    if (screen && hook)
        hook(std::forward<Args>(args)...);
}

} // namespace

QCoro::Task<bool> UserAccount::_processAccountDeletion(AccountDeletionDialogs dialogs)
{
    const QPointer<QObject> &screen = dialogs.screen;
    call(screen, dialogs.openProgress);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        const QString token = store->getString(QStringLiteral("token")).value_or(QString());
        if (token.isEmpty()) {
            const QString message = QStringLiteral("Authentication token not found");
            debugLog(message);
            call(screen, dialogs.closeProgress);
            call(screen, dialogs.showError, message);
            co_return false;
        }

        const QUrl url(settings().backendBaseUrl + QStringLiteral("/api/user/delete"));
        const QByteArray json = QByteArrayLiteral("application/json");
        const HttpHeaders headers{{"Authorization", "Bearer " + token.toUtf8()}, {"Accept", json}, {"Content-Type", json}};
        const HttpResponse response = co_await httpRequest("DELETE", url, headers);
        if (!response.answered) {
            // The progress dialog stays until the user taps beside it; nothing has changed.
            debugLog(QStringLiteral("Error deleting account: ") + response.error);
            co_return false;
        }
        debugLog(QStringLiteral("Delete account response: %1").arg(response.status));
        call(screen, dialogs.closeProgress);

        if (response.status == 200 || response.status == 204) {
            co_await store->remove(QStringLiteral("token"));
            call(screen, dialogs.accountDeleted);
            co_return true;
        }

        const Json answer = parsePeerJson(response.body).value_or(Json(Json::value_t::discarded));
        if (answer.is_discarded()) {
            debugLog(QStringLiteral("Error deleting account: the answer is not JSON"));
            co_return false;
        }
        QString message = QStringLiteral("An error occurred while deleting your account");
        if (answer.is_object()) {
            const auto found = answer.find("message");
            if (found != answer.end() && found->is_string())
                message = QString::fromStdString(found->get<std::string>());
        }
        call(screen, dialogs.showError, message);
    } catch (const StoreError &error) {
        // The backend may have deleted the account while the token could not be removed here:
        // say so rather than report success.
        debugLog(QStringLiteral("Error deleting account: ") + error.message());
        call(screen, dialogs.closeProgress);
        call(screen, dialogs.showError, error.message());
    }
    co_return false;
}

} // namespace lumivane
