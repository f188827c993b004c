// MainProvider: the signed-in user's record, sign-out and account deletion.
#include "app/provider/main_provider.h"

#include "app/core/peer_json.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/settings.h"
#include "app/platform/device_info.h"
#include "app/provider/auth_provider.h"
#include "app/provider/google_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"

namespace lumivane {
namespace {

const QByteArray kJson = "application/json";

// An empty token yields "Bearer " with nothing after it, which is what pleaseGetUser sends when no
// token is stored.
QByteArray bearer(const QString &token)
{
    return "Bearer " + token.toUtf8();
}

// The hooks of a screen that may have closed while the request ran.
template<typename Hook, typename... Args>
void call(const QPointer<QObject> &screen, const Hook &hook, Args &&...args)
{
    if (screen && hook)
        hook(std::forward<Args>(args)...);
}

} // namespace

// Replaces m_userData only after the status, the JSON shape and the answer's own success mark have
// all been checked. Every failure ends in a log line and keeps the earlier record, so a caller
// learns the outcome from the data and not from the task.
QCoro::Task<void> MainProvider::pleaseGetUser()
{
    emit changed();
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        // Without a token the request still goes out; the backend refuses it, which is logged.
        const QString token = store->getString(QStringLiteral("token")).value_or(QString());
        const QUrl url(settings().backendBaseUrl + QStringLiteral("/api/user"));
        const HttpHeaders headers{{"Content-Type", kJson}, {"Accept", kJson}, {"Authorization", bearer(token)}};
        const HttpResponse response = co_await httpRequest("GET", url, headers);
        // Thrown so that a request without an answer is logged by the same handler as a malformed
        // one.
        if (!response.answered)
            throw AccountError(response.error);
        if (response.status == 200) {
            // Text that cannot be parsed becomes a discarded value, which is not an object either,
            // so the one check below covers both cases.
            const Json answer = parsePeerJson(response.body).value_or(Json(Json::value_t::discarded));
            if (!answer.is_object())
                throw AccountError(QStringLiteral("the answer is not a JSON object"));
            if (answerSucceeded(answer)) {
                const auto user = answer.find("user");
                if (user == answer.end() || !user->is_object())
                    throw AccountError(QStringLiteral("\"user\" is not an object"));
                m_userData = *user;
            } else {
                debugLog(QStringLiteral("Failed to fetch user data"));
            }
        } else {
            debugLog(QStringLiteral("Server error: %1").arg(response.status));
        }
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error fetching user data: ") + QString::fromUtf8(error.what()));
    }
    // Reached after success and failure alike, because the handler above does not return.
    emit changed();
}

// Nothing is awaited here; the co_return is what makes this a coroutine. The identifier itself is
// not kept, and a failure is only logged.
QCoro::Task<void> MainProvider::getDeviceID()
{
    QString error;
    if (!deviceInfo().deviceIdentifier(&error))
        debugLog(QStringLiteral("Error getting device info: ") + error);
    emit changed();
    co_return;
}

// The order matters: the stored session goes first, since it is the step that can still call the
// sign-out off. Then the Google session ends, a guest session starts, and the sign-in page appears
// last, once no signed-in state is left behind it.
QCoro::Task<bool> MainProvider::signOut()
{
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        // This clears the whole preferences store, not just the token, so stored values such as
        // "name" and "pass" go as well.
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

// The dialogs are taken by value so that the hooks and the screen pointer stay in the coroutine
// frame across each await. True is returned only when the backend confirmed the deletion and the
// token was removed here.
QCoro::Task<bool> MainProvider::_processAccountDeletion(AccountDeletionDialogs dialogs)
{
    const QPointer<QObject> &screen = dialogs.screen;
    call(screen, dialogs.openProgress);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        const QString token = store->getString(QStringLiteral("token")).value_or(QString());
        // Unlike pleaseGetUser, this stops before any request when the token is missing or empty.
        if (token.isEmpty()) {
            const QString message = QStringLiteral("Authentication token not found");
            debugLog(message);
            call(screen, dialogs.closeProgress);
            call(screen, dialogs.showError, message);
            co_return false;
        }

        const QUrl url(settings().backendBaseUrl + QStringLiteral("/api/user/delete"));
        const HttpHeaders headers{{"Authorization", bearer(token)}, {"Accept", kJson}, {"Content-Type", kJson}};
        const HttpResponse response = co_await httpRequest("DELETE", url, headers);
        if (!response.answered) {
            // The progress dialog stays until the user taps beside it; nothing has changed.
            debugLog(QStringLiteral("Error deleting account: ") + response.error);
            co_return false;
        }
        debugLog(QStringLiteral("Delete account response: %1").arg(response.status));
        // Closed before the status is examined, so that the progress dialog is gone when a success
        // or error hook runs.
        call(screen, dialogs.closeProgress);

        // Success is settled before the body is parsed, because a 204 answer carries none.
        if (response.status == 200 || response.status == 204) {
            // If this throws, the handler below runs instead of accountDeleted. It calls
            // closeProgress a second time, so that hook has to bear being called twice.
            co_await store->remove(QStringLiteral("token"));
            call(screen, dialogs.accountDeleted);
            co_return true;
        }

        const Json answer = parsePeerJson(response.body).value_or(Json(Json::value_t::discarded));
        // An answer that is not JSON is only logged; no error hook runs for it.
        if (answer.is_discarded()) {
            debugLog(QStringLiteral("Error deleting account: the answer is not JSON"));
            co_return false;
        }
        // This text stays when the answer has no usable "message": {"message": "Busy"} shows
        // "Busy", while {"message": 5} or a JSON array shows this default.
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
