#include "app/provider/auth_provider.h"

#include "app/core/peer_json.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"
#include "app/platform/device_info.h"
#include "app/platform/sign_in_services.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"

#include <QRandomGenerator>

namespace lumivane {
namespace {

QString text(const Json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

// Gives a copy, and null for an absent key, so callers cannot tell a missing member from an
// explicit null and treat both alike.
Json member(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

// "user" of a success answer; without it nothing can be stored.
const Json &userOf(const Json &answer)
{
    const auto found = answer.find("user");
    if (found == answer.end() || !found->is_object())
        throw AccountError(QStringLiteral("The answer has no \"user\""));
    // This refers into the caller's answer, which must therefore outlive it; the operations keep
    // theirs in the coroutine frame across the store writes.
    return *found;
}

// What a failed sign-in shows: "message", or "errors" when there is none.
Json loginFailureReason(const Json &answer)
{
    // With {"message": null, "errors": ["Too short"]} the null is skipped and the array returned,
    // which noticeMessage turns into: Too short.
    const Json message = member(answer, "message");
    return message.is_null() ? member(answer, "errors") : message;
}

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what()); // our errors keep their message as UTF-8 there
}

NoticeCause causeOf(const std::exception &error)
{
    const auto *account = dynamic_cast<const AccountError *>(&error);
    return account ? account->cause() : NoticeCause::Failure;
}

} // namespace

QString displayText(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return text(value);
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::array: {
        QStringList items;
        for (const Json &item : value)
            items << displayText(item);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
        QStringList entries;
        for (const auto &[key, item] : value.items())
            entries << QString::fromStdString(key) + QStringLiteral(": ") + displayText(item);
        return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    default: // numbers and booleans
        return QString::fromStdString(value.dump());
    }
}

// Brackets go wherever they stand, also inside a string, while braces stay: {"email": ["taken",
// "short"]} is first {email: [taken, short]} and ends as {email: taken, short}.
QString noticeMessage(const Json &value)
{
    QString message = displayText(value);
    message.remove(QLatin1Char('['));
    message.remove(QLatin1Char(']'));
    return message;
}

Json decodeAnswerObject(const HttpResponse &response, const QString &path)
{
    if (!response.answered)
        throw AccountError(response.error, response.noNetwork ? NoticeCause::NoNetwork : NoticeCause::BackendUnreachable);
    Json answer = parsePeerJson(response.body).value_or(Json(Json::value_t::discarded));
    if (!answer.is_object())
        throw AccountError(QStringLiteral("The answer to %1 is not a JSON object").arg(path));
    return answer;
}

// The type is tested before get<bool>(), which would throw on other types; {"status": 1} and
// {"status": "true"} therefore count as failures without an exception.
bool answerSucceeded(const Json &answer)
{
    const auto status = answer.find("status");
    return status != answer.end() && status->is_boolean() && status->get<bool>();
}

AuthProvider::AuthProvider(QObject *parent) : AuthProvider(createAppleSignInService(), parent) {}

AuthProvider::AuthProvider(std::unique_ptr<AppleSignInService> appleSignIn, QObject *parent)
    : QObject(parent), m_appleSignIn(std::move(appleSignIn))
{}

// Defined here, where AppleSignInService is a complete type; the header only declares it, and the
// unique_ptr member needs the full type to delete it.
AuthProvider::~AuthProvider() = default;

// Announces only a real change, so a field bound both ways to a text input does not keep
// triggering itself.
void AuthProvider::setText(QString &field, const QString &text)
{
    if (field == text)
        return;
    field = text;
    emit changed();
}

void AuthProvider::setLoginEmail(const QString &text)
{
    setText(m_loginEmail, text);
}
void AuthProvider::setSignupName(const QString &text)
{
    setText(m_signupName, text);
}
void AuthProvider::setLoginPassword(const QString &text)
{
    setText(m_loginPassword, text);
}
void AuthProvider::setSignupEmail(const QString &text)
{
    setText(m_signupEmail, text);
}
void AuthProvider::setSignupPassword(const QString &text)
{
    setText(m_signupPassword, text);
}

void AuthProvider::setLoading(bool loading)
{
    // Emits even when the flag keeps its value. The operations rely on this call: they clear
    // fields directly, and the setLoading(false) at their end is what tells the screens.
    m_isLoading = loading;
    emit changed();
}

MainProvider *AuthProvider::mainProvider()
{
    return AppScope::instance().mainProvider();
}

void AuthProvider::showErrorSnackBar(const QString &title, const QString &message, NoticeCause cause)
{
    if (m_context)
        mainProvider()->showCustomSnackBar(title, message, cause);
}

void AuthProvider::showSuccessSnackBar(const QString &message)
{
    if (m_context)
        mainProvider()->showCustomSnackBar(QStringLiteral("Success"), message);
}

QString AuthProvider::withoutSecrets(QString text, const QStringList &more) const
{
    // Very short values are left alone: replacing them would shred ordinary words, and they are
    // no passwords a backend accepts.
    QStringList secrets = more;
    // The fields as they are now and the shared password are covered for every caller; "more"
    // carries what they may not hold, such as a token or the password actually sent.
    secrets << m_loginPassword << m_signupPassword << settings().sharedClientPassword;
    // A three-letter value stays in the text, a four-letter one is replaced. The size test also
    // skips the empty strings passed for an absent token.
    for (const QString &secret : std::as_const(secrets))
        if (secret.size() >= 4)
            text.replace(secret, QStringLiteral("[redacted]"));
    return text;
}

// Path and body are taken by value so that the coroutine frame owns them across the wait. A
// missing or malformed answer surfaces as AccountError at the caller's co_await.
QCoro::Task<Json> AuthProvider::post(QString path, Json body)
{
    const QUrl url(settings().backendBaseUrl + path);
    const HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    const QByteArray payload = QByteArray::fromStdString(body.dump());
    const HttpResponse response = co_await httpRequest("POST", url, headers, payload);
    co_return decodeAnswerObject(response, path);
}

QCoro::Task<void> AuthProvider::writeToPreferences(QString key, Json value)
{
    PreferencesStore *store = co_await PreferencesStore::instance();
    // The JSON type picks the stored type: the literal "true" is written as text, false as a
    // boolean. Null matches neither branch, so a member absent from the answer throws and ends the
    // operation in its catch.
    if (value.is_boolean())
        co_await store->setBool(key, value.get<bool>());
    else if (value.is_string())
        co_await store->setString(key, text(value));
    else
        throw AccountError(QStringLiteral("Cannot store \"%1\": Unsupported value type").arg(key));
}

QCoro::Task<void> AuthProvider::loginUser(QObject *screen)
{
    const QPointer<QObject> origin(screen);
    m_context = screen;
    setLoading(true);
    try {
        const QString email = m_loginEmail;
        const QString password = m_loginPassword;
        Json body = Json::object();
        body["email"] = email.toStdString();
        body["password"] = password.toStdString();
        const Json answer = co_await post(QStringLiteral("/api/login"), body);
        if (answerSucceeded(answer)) {
            const Json token = member(answer, "access_token");
            const QString message =
                withoutSecrets(noticeMessage(member(answer, "message")), {token.is_string() ? text(token) : QString(), password});
            const Json &user = userOf(answer);
            co_await writeToPreferences(QStringLiteral("logged"), "true");
            co_await writeToPreferences(QStringLiteral("name"), member(user, "slug"));
            co_await writeToPreferences(QStringLiteral("email"), email.toStdString());
            co_await writeToPreferences(QStringLiteral("pass"), password.toStdString());
            co_await writeToPreferences(QStringLiteral("token"), token);
            co_await writeToPreferences(QStringLiteral("isGuest"), false);
            co_await mainProvider()->pleaseGetServers(); // with the new token
            showSuccessSnackBar(message);
            m_loginEmail.clear();
            if (origin)
                navigator()->replace(QStringLiteral("Home"));
        } else {
            showErrorSnackBar(QStringLiteral("Login Failed"),
                              withoutSecrets(noticeMessage(loginFailureReason(answer)), {password}), NoticeCause::SignInRejected);
        }
    } catch (const std::exception &error) {
        showErrorSnackBar(QStringLiteral("Error"), errorText(error), causeOf(error));
    }
    setLoading(false);
}

QCoro::Task<void> AuthProvider::registerUser(QObject *screen)
{
    const QPointer<QObject> origin(screen);
    m_context = screen;
    setLoading(true);
    try {
        const QString email = m_signupEmail;
        const QString password = m_signupPassword;
        Json body = Json::object();
        body["name"] = QString(m_signupName).remove(QLatin1Char(' ')).toStdString();
        body["email"] = email.toStdString();
        body["password"] = password.toStdString();
        const Json answer = co_await post(QStringLiteral("/api/signup"), body);
        if (answerSucceeded(answer)) {
            const QString message = withoutSecrets(noticeMessage(member(answer, "message")), {password});
            const Json &user = userOf(answer);
            // The chosen password is not kept: nothing reads it, and a stored secret nobody
            // needs is only a risk.
            co_await writeToPreferences(QStringLiteral("logged"), "true");
            co_await writeToPreferences(QStringLiteral("name"), member(user, "name"));
            co_await writeToPreferences(QStringLiteral("email"), email.toStdString());
            co_await writeToPreferences(QStringLiteral("isGuest"), false);
            showSuccessSnackBar(message);
            if (origin)
                navigator()->replace(QStringLiteral("Loginpage"));
            m_signupEmail.clear();
            m_signupPassword.clear();
        } else {
            showErrorSnackBar(QStringLiteral("Error"), withoutSecrets(noticeMessage(member(answer, "errors")), {password}),
                              NoticeCause::SignInRejected);
        }
    } catch (const std::exception &error) {
        showErrorSnackBar(QStringLiteral("Error"), errorText(error), causeOf(error));
    }
    setLoading(false);
}

QCoro::Task<void> AuthProvider::forgotPassword(QObject *screen)
{
    const QPointer<QObject> origin(screen);
    m_context = screen;
    setLoading(true);
    try {
        Json body = Json::object();
        body["email"] = m_loginEmail.toStdString();
        const Json answer = co_await post(QStringLiteral("/api/forgot-password"), body);
        if (answerSucceeded(answer)) {
            showSuccessSnackBar(withoutSecrets(noticeMessage(member(answer, "message"))));
            m_loginEmail.clear();
            if (origin)
                navigator()->replace(QStringLiteral("Loginpage"));
        } else {
            showErrorSnackBar(QStringLiteral("Error"), withoutSecrets(noticeMessage(member(answer, "errors"))),
                              NoticeCause::SignInRejected);
        }
    } catch (const std::exception &error) {
        showErrorSnackBar(QStringLiteral("Error"), errorText(error), causeOf(error));
    }
    setLoading(false);
}

QCoro::Task<void> AuthProvider::appleLogin(QObject *screen)
{
    const QPointer<QObject> origin(screen);
    m_context = screen;
    setLoading(true);
    try {
        const QStringList scopes{QStringLiteral("email"), QStringLiteral("fullName")};
        const AppleIdCredential credential = co_await m_appleSignIn->getAppleIdCredential(scopes);
        if (!credential.identityToken)
            throw AccountError(QStringLiteral("The Apple credential has no identity token"));

        auto optionalText = [](const std::optional<QString> &value) { return value ? Json(value->toStdString()) : Json(); };
        Json body = Json::object();
        if (credential.email) {
            Json name = Json::object();
            name["firstName"] = optionalText(credential.givenName);
            name["lastName"] = optionalText(credential.familyName);
            Json user = Json::object();
            user["email"] = credential.email->toStdString();
            user["name"] = name;
            body["user"] = user.dump(); // the backend wants this member as text holding JSON
        }
        body["id_token"] = credential.identityToken->toStdString();

        const Json answer = co_await post(QStringLiteral("/api/login/apple"), body);
        if (answerSucceeded(answer)) {
            const Json token = member(answer, "access_token");
            const QString message =
                withoutSecrets(noticeMessage(member(answer, "message")), {token.is_string() ? text(token) : QString()});
            const Json &user = userOf(answer);
            co_await writeToPreferences(QStringLiteral("logged"), "true");
            co_await writeToPreferences(QStringLiteral("name"), member(user, "slug"));
            co_await writeToPreferences(QStringLiteral("email"), member(user, "email"));
            co_await writeToPreferences(QStringLiteral("pass"), settings().sharedClientPassword.toStdString());
            co_await writeToPreferences(QStringLiteral("social"), "true");
            co_await writeToPreferences(QStringLiteral("token"), token);
            co_await writeToPreferences(QStringLiteral("isGuest"), false);
            co_await mainProvider()->pleaseGetServers(); // with the new token
            showSuccessSnackBar(message);
            if (origin)
                navigator()->replace(QStringLiteral("Home"));
        } else {
            showErrorSnackBar(QStringLiteral("Login Failed"), withoutSecrets(noticeMessage(loginFailureReason(answer))),
                              NoticeCause::SignInRejected);
        }
    } catch (const std::exception &error) {
        showErrorSnackBar(QStringLiteral("Error"), errorText(error), causeOf(error));
    }
    setLoading(false);
}

QString AuthProvider::getDeviceIdentifier() const
{
    QString error;
    if (const auto identifier = deviceInfo().deviceIdentifier(&error))
        return *identifier;
    debugLog(QStringLiteral("Error getting device info: ") + error);
    // The upper bound is exclusive. Every failing call draws a new number, so a caller that needs
    // a steady name has to keep the result.
    return QString::number(QRandomGenerator::global()->bounded(1000000));
}

QCoro::Task<void> AuthProvider::startGuestSession()
{
    const Settings &config = settings();
    const QString identifier = getDeviceIdentifier();
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_await store->setString(QStringLiteral("email"), config.guestEmail);
        co_await store->setString(QStringLiteral("name"), identifier);
        co_await store->setString(QStringLiteral("pass"), config.sharedClientPassword);
        co_await store->setString(QStringLiteral("social"), QStringLiteral("true"));
    } catch (const StoreError &error) {
        // Logged without a notice and not passed on, so continueAsGuest still loads the servers
        // and opens the home screen.
        debugLog(QStringLiteral("❌ Error starting guest session: ") + error.message());
    }
}

QCoro::Task<void> AuthProvider::continueAsGuest(QObject *screen)
{
    const QPointer<QObject> origin(screen);
    m_isLoading = true; // not announced
    co_await startGuestSession();
    co_await mainProvider()->pleaseGetServers();
    m_isLoading = false; // not announced either
    if (origin)
        navigator()->replaceAll(QStringLiteral("Home"));
}

} // namespace lumivane
