// The signed-in user's record and this device's identifier.
#include "app/account/user_account.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/owner_guard.h"
#include "app/core/peer_json.h"
#include "app/core/settings.h"
#include "app/platform/device_info.h"
#include "app/provider/auth_provider.h"
#include "app/storage/preferences_store.h"

namespace lumivane {

// Runs in one pass: announce, fetch, compare, announce again. A failed step leaves the record
// fetched earlier in place, so userData() keeps its last good value.
QCoro::Task<void> UserAccount::pleaseGetUser()
{
    const OwnerGuard owner(this);
    emit announced();
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        // Without a token the request still goes out; the backend refuses it, which is logged.
        const QString token = store->getString(QStringLiteral("token")).value_or(QString());
        const QUrl url(settings().backendBaseUrl + QStringLiteral("/api/user"));
        const QByteArray json = QByteArrayLiteral("application/json");
        const HttpHeaders headers{{"Content-Type", json}, {"Accept", json}, {"Authorization", "Bearer " + token.toUtf8()}};
        const HttpResponse response = co_await httpRequest("GET", url, headers);
        // The object may have been destroyed while the request was out; this test has to come
        // before m_userData or a signal is touched.
        if (owner.gone())
            co_return;
        // Failures are thrown rather than returned, so control still reaches the closing
        // announcement below the handler.
        if (!response.answered)
            throw AccountError(response.error);
        if (response.status == 200) {
            // A body that cannot be parsed becomes a discarded value, which is not an object; the
            // one check below therefore rejects both broken JSON and a valid answer such as [1].
            const Json answer = parsePeerJson(response.body).value_or(Json(Json::value_t::discarded));
            if (!answer.is_object())
                throw AccountError(QStringLiteral("the answer is not a JSON object"));
            if (answerSucceeded(answer)) {
                const auto user = answer.find("user");
                if (user == answer.end() || !user->is_object())
                    throw AccountError(QStringLiteral("\"user\" is not an object"));
                // Fetching an identical record again emits no userDataChanged(), though
                // announced() still goes out.
                if (*user != m_userData) {
                    m_userData = *user;
                    emit userDataChanged();
                }
            } else {
                debugLog(QStringLiteral("Failed to fetch user data"));
            }
        } else {
            debugLog(QStringLiteral("Server error: %1").arg(response.status));
        }
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error fetching user data: ") + QString::fromUtf8(error.what()));
    }
    if (!owner.gone())
        emit announced();
}

QCoro::Task<void> UserAccount::getDeviceID()
{
    QString error;
    if (!deviceInfo().deviceIdentifier(&error))
        debugLog(QStringLiteral("Error getting device info: ") + error);
    emit announced();
    // Nothing is awaited here, so this statement is what makes the function a coroutine; without
    // it the body would have to return a Task itself.
    co_return;
}

} // namespace lumivane
