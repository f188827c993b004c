#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace lumivane {

// A sign-in service of another vendor failed, was refused, or does not exist on this platform.
class SignInError : public std::runtime_error
{
public:
    explicit SignInError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

struct GoogleSignInAccount
{
    QString id;
    QString email;
};

struct GoogleAuthentication
{
    std::optional<QString> accessToken;
    std::optional<QString> idToken;
};

// The Google sign-in service: interactive sign-in with the standard option and no extra scopes.
// Every operation throws SignInError when it fails.
class GoogleSignInService
{
public:
    virtual ~GoogleSignInService() = default;

    // The account the user chose, or nothing when the user cancelled.
    virtual QCoro::Task<std::optional<GoogleSignInAccount>> signIn() = 0;
    virtual QCoro::Task<GoogleAuthentication> authentication(const GoogleSignInAccount &account) = 0;
    virtual QCoro::Task<void> signOut() = 0;
    // Also revokes the app's access, so the next sign-in asks for an account again.
    virtual QCoro::Task<void> disconnect() = 0;
};

struct AppleIdCredential
{
    std::optional<QString> identityToken;
    std::optional<QString> email;
    std::optional<QString> givenName;
    std::optional<QString> familyName;
};

// The Sign in with Apple service. Throws SignInError when it fails or the user cancels.
class AppleSignInService
{
public:
    virtual ~AppleSignInService() = default;

    // `scopes`: "email", "fullName".
    virtual QCoro::Task<AppleIdCredential> getAppleIdCredential(const QStringList &scopes) = 0;
};

// This platform's services. On the desktop neither vendor offers one, so these fail with
// "... is not available on this platform"; a real provider plugs in here.
std::unique_ptr<GoogleSignInService> createGoogleSignInService();
std::unique_ptr<AppleSignInService> createAppleSignInService();
// Whether the sign-in screens offer the Google and Apple buttons on this platform.
bool socialSignInOffered();

} // namespace lumivane
