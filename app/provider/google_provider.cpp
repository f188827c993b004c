/*
 * Signs the user in through Google: the account chosen in the sign-in service yields an access
 * token, which is posted with the device's identifier, name and public IP to the backend. On
 * success the backend's own token is stored, the server list loaded and the home screen opened. A
 * refusal signs out of Google again and shows the reason. A cancelled choice returns silently, and
 * an exception from a step ends in one general notice with the detail in the log.
 */
#include "app/provider/google_provider.h"

#include "app/core/peer_json.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/settings.h"
#include "app/platform/device_info.h"
#include "app/platform/sign_in_services.h"
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"

#include <QPointer>

namespace lumivane {

GoogleProvider::GoogleProvider(QObject *parent) : GoogleProvider(createGoogleSignInService(), parent) {}

GoogleProvider::GoogleProvider(std::unique_ptr<GoogleSignInService> googleSignIn, QObject *parent)
    : QObject(parent), m_googleSignIn(std::move(googleSignIn))
{}

GoogleProvider::~GoogleProvider() = default;

QCoro::Task<bool> GoogleProvider::signInWithGoogle(QObject *screen)
{
    const QPointer<QObject> origin(screen);
    MainProvider *main = AppScope::instance().mainProvider();
    try {
        const std::optional<GoogleSignInAccount> account = co_await m_googleSignIn->signIn();
        if (!account)
            co_return false; // the user cancelled
        const GoogleAuthentication authentication = co_await m_googleSignIn->authentication(*account);
        if (!authentication.accessToken)
            throw SignInError(QStringLiteral("The Google account gave no access token"));

        // These differ on failure: getDeviceId throws and so ends the sign-in, while getIp gives
        // empty text and lets it go on.
        const QString name = co_await getDeviceName();
        const QString id = getDeviceId();
        const QString ip = co_await getIp();

        Json body = Json::object();
        body["token"] = authentication.accessToken->toStdString();
        body["device_id"] = id.toStdString();
        body["device_name"] = name.toStdString();
        body["device_type"] = "Windows";
        body["ip_address"] = ip.toStdString();
        body["platform"] = "windows";
        const HttpHeaders headers{
            {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:127.0) Gecko/20100101 Firefox/127.0"},
            {"Content-Type", "application/json"},
            {"Accept", "application/json"},
        };
        const QString path = QStringLiteral("/api/login/google");
        const QUrl url(settings().backendBaseUrl + path);
        const QByteArray payload = QByteArray::fromStdString(body.dump());
        const HttpResponse response = co_await httpRequest("POST", url, headers, payload);
        const Json answer = decodeAnswerObject(response, path);

        if (answerSucceeded(answer)) {
            // The status alone is not enough: a success without a text token is thrown, and so
            // treated as an error before anything is stored.
            const auto token = answer.find("access_token");
            if (token == answer.end() || !token->is_string())
                throw AccountError(QStringLiteral("The answer to %1 has no text \"access_token\"").arg(path));
            // Only the token: the identity a guest session left ("name", "pass") stays for the nodes.
            PreferencesStore *store = co_await PreferencesStore::instance();
            co_await store->setString(QStringLiteral("token"), QString::fromStdString(token->get<std::string>()));
            co_await main->pleaseGetServers();
            // Shown even when the starting screen is gone; origin only guards the navigation.
            main->showCustomSnackBar(QStringLiteral("Success"), QStringLiteral("Account Created Successfully"));
            if (origin)
                navigator()->replaceAll(QStringLiteral("Home"));
            co_return true;
        }

        // Signed out and disconnected, so the next attempt asks for an account again.
        co_await m_googleSignIn->signOut();
        co_await m_googleSignIn->disconnect();
        // An absent or null message keeps "Login failed"; any other type than text throws and ends
        // in the general notice instead.
        const auto message = answer.find("message");
        QString text = QStringLiteral("Login failed");
        if (message != answer.end() && !message->is_null()) {
            if (!message->is_string())
                throw AccountError(QStringLiteral("The \"message\" of the answer to %1 is not text").arg(path));
            text = QString::fromStdString(message->get<std::string>());
        }
        main->showCustomSnackBar(QStringLiteral("Login Failed"), text);
        co_return false;
    } catch (const std::exception &error) {
        debugLog(QString::fromUtf8(error.what()));
    }
    // Only an exception leads here, since the other paths have returned. The text is fixed, so the
    // cause is found only in the log.
    main->showCustomSnackBar(QStringLiteral("Error"), QStringLiteral("An error occurred while signing in with Google"));
    co_return false;
}

QCoro::Task<void> GoogleProvider::discontinueWithGoogle()
{
    try {
        // Does not call disconnect(), which signInWithGoogle does after a refusal.
        co_await m_googleSignIn->signOut();
        debugLog(QStringLiteral("User signed out from Google"));
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error signing out from Google: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<QString> GoogleProvider::getIp()
{
    const QUrl url(settings().publicIpServiceUrl + QStringLiteral("?format=json"));
    const HttpResponse response = co_await httpRequest("GET", url, {}, {}, kDefaultHttpTimeout, kPublicIpMaxBodyBytes);
    QString error;
    if (!response.answered) {
        error = response.error;
    } else if (response.status != 200) {
        // An answer with another status returns at once and is not logged, unlike the other
        // failures.
        co_return QString();
    } else {
        const Json answer = parsePeerJson(response.body).value_or(Json(Json::value_t::discarded));
        // find() is used on an object only; for other JSON the end iterator stands in, and the
        // test below checks is_object() again before looking at it.
        const auto ip = answer.is_object() ? answer.find("ip") : answer.end();
        if (answer.is_object() && ip != answer.end() && ip->is_string())
            co_return QString::fromStdString(ip->get<std::string>());
        // A body of abc is reported as not JSON, while {"ip": 7} is JSON whose "ip" is no text.
        error =
            answer.is_discarded() ? QStringLiteral("the answer is not JSON") : QStringLiteral("the answer has no text \"ip\"");
    }
    debugLog(QStringLiteral("Error getting IP address: ") + error);
    co_return QString();
}

QString GoogleProvider::getDeviceId() const
{
    QString error;
    const auto identifier = deviceInfo().deviceIdentifier(&error);
    // Throws where AuthProvider::getDeviceIdentifier would draw a random number, so a Google
    // sign-in does not send an invented identifier.
    if (!identifier)
        throw DeviceInfoError(error);
    return *identifier;
}

QCoro::Task<QString> GoogleProvider::getDeviceName()
{
    const QString name = co_await deviceInfo().computerName();
    // deviceName() is empty until this has run; storing the name emits no signal.
    m_deviceName = name;
    co_return name;
}

} // namespace lumivane
