#pragma once

#include "app/core/http.h"
#include "app/core/snack_bar.h"
#include "app/storage/store_file.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>
#include <stdexcept>

namespace lumivane {

class AppleSignInService;
class MainProvider;

// An account operation that could not be completed; the message is what the notice shows.
class AccountError : public std::runtime_error
{
public:
    explicit AccountError(const QString &message, NoticeCause cause = NoticeCause::Failure)
        : std::runtime_error(message.toStdString()), m_cause(cause)
    {}
    QString message() const { return QString::fromStdString(what()); }
    // What the user is told about it.
    NoticeCause cause() const { return m_cause; }

private:
    NoticeCause m_cause;
};

// A decoded JSON value as the notices show it: strings bare, objects as "{key: value, ...}",
// arrays as "[a, b]".
QString displayText(const Json &value);
// The display text with every bracket removed, so a field's list of errors reads as plain text.
QString noticeMessage(const Json &value);

// The account backend's answer as a JSON object, whatever its HTTP status; throws AccountError
// when there was no answer or it is not a JSON object.
Json decodeAnswerObject(const HttpResponse &response, const QString &path);
// Success is the boolean true under "status", nothing else.
bool answerSucceeded(const Json &answer);

// The sign-in, sign-up and password-reset fields, the busy flag the screens show, and the
// operations behind those screens, including the guest session that needs no account.
class AuthProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString loginEmail READ loginEmail WRITE setLoginEmail NOTIFY changed)
    Q_PROPERTY(QString signupName READ signupName WRITE setSignupName NOTIFY changed)
    Q_PROPERTY(QString loginPassword READ loginPassword WRITE setLoginPassword NOTIFY changed)
    Q_PROPERTY(QString signupEmail READ signupEmail WRITE setSignupEmail NOTIFY changed)
    Q_PROPERTY(QString signupPassword READ signupPassword WRITE setSignupPassword NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
public:
    explicit AuthProvider(QObject *parent = nullptr);
    // With another Sign in with Apple service than the platform's.
    AuthProvider(std::unique_ptr<AppleSignInService> appleSignIn, QObject *parent = nullptr);
    ~AuthProvider() override;

    QString loginEmail() const { return m_loginEmail; }
    QString signupName() const { return m_signupName; }
    QString loginPassword() const { return m_loginPassword; }
    QString signupEmail() const { return m_signupEmail; }
    QString signupPassword() const { return m_signupPassword; }
    bool isLoading() const { return m_isLoading; }

    void setLoginEmail(const QString &text);
    void setSignupName(const QString &text);
    void setLoginPassword(const QString &text);
    void setSignupEmail(const QString &text);
    void setSignupPassword(const QString &text);

    // `screen` started the operation: navigation on success starts from it, and nothing is shown
    // or moved once it is gone. None of these throws.
    QCoro::Task<void> loginUser(QObject *screen);
    QCoro::Task<void> registerUser(QObject *screen);
    QCoro::Task<void> forgotPassword(QObject *screen);
    QCoro::Task<void> appleLogin(QObject *screen);

    // A local guest session on this device; no backend call. Never throws.
    QCoro::Task<void> startGuestSession();
    // The machine identifier, or a random number 0..999999 when it cannot be read.
    QString getDeviceIdentifier() const;

    // Stores a boolean as a boolean and a text as text; anything else throws AccountError
    // ending in "Unsupported value type". StoreError passes through.
    QCoro::Task<void> writeToPreferences(QString key, Json value);

    void showErrorSnackBar(const QString &title, const QString &message, NoticeCause cause = NoticeCause::Failure);
    void showSuccessSnackBar(const QString &message);

    // "Continue with Guest": a guest session and the catalogue, then the home screen as the only
    // screen. The busy flag is set and cleared without announcing it, so the screen keeps its
    // main button. Never throws.
    QCoro::Task<void> continueAsGuest(QObject *screen);

    // The screens' entry points: each starts its operation from `screen` without waiting for it.
    Q_INVOKABLE void startLoginUser(QObject *screen) { loginUser(screen); }
    Q_INVOKABLE void startRegisterUser(QObject *screen) { registerUser(screen); }
    Q_INVOKABLE void startForgotPassword(QObject *screen) { forgotPassword(screen); }
    Q_INVOKABLE void startAppleLogin(QObject *screen) { appleLogin(screen); }
    Q_INVOKABLE void startContinueAsGuest(QObject *screen) { continueAsGuest(screen); }

signals:
    void changed();

private:
    void setLoading(bool loading);
    void setText(QString &field, const QString &text);
    QCoro::Task<Json> post(QString path, Json body);
    // Notices come from the backend; this keeps our own secrets out of them should it echo any.
    QString withoutSecrets(QString text, const QStringList &more = {}) const;
    static MainProvider *mainProvider();

    QString m_loginEmail;
    QString m_signupName;
    QString m_loginPassword;
    QString m_signupEmail;
    QString m_signupPassword;
    bool m_isLoading = false;
    // The screen of the last operation; messages are raised only while it is set.
    QPointer<QObject> m_context;
    std::unique_ptr<AppleSignInService> m_appleSignIn;
};

} // namespace lumivane
