/*
 * Gives this platform Google and Apple sign-in services whose operations all fail with a
 * SignInError naming the missing service. The two factories return real objects, never null, and
 * socialSignInOffered reports false so that screens can leave the buttons out.
 */
#include "app/platform/sign_in_services.h"

namespace lumivane {
namespace {

class UnavailableGoogleSignIn final : public GoogleSignInService
{
public:
    QCoro::Task<std::optional<GoogleSignInAccount>> signIn() override
    {
        throw unavailable();
        // Never reached, but a co_return is what makes this a coroutine: the error is then kept in
        // the task and surfaces at the caller's co_await, not at the call.
        co_return std::nullopt;
    }
    QCoro::Task<GoogleAuthentication> authentication(const GoogleSignInAccount &) override
    {
        throw unavailable();
        co_return GoogleAuthentication{};
    }
    QCoro::Task<void> signOut() override
    {
        throw unavailable();
        co_return;
    }
    QCoro::Task<void> disconnect() override
    {
        throw unavailable();
        co_return;
    }

private:
    static SignInError unavailable() { return SignInError(QStringLiteral("Google sign-in is not available on this platform")); }
};

class UnavailableAppleSignIn final : public AppleSignInService
{
public:
    QCoro::Task<AppleIdCredential> getAppleIdCredential(const QStringList &) override
    {
        throw SignInError(QStringLiteral("Sign in with Apple is not available on this platform"));
        co_return AppleIdCredential{};
    }
};

} // namespace

std::unique_ptr<GoogleSignInService> createGoogleSignInService()
{
    return std::make_unique<UnavailableGoogleSignIn>();
}

std::unique_ptr<AppleSignInService> createAppleSignInService()
{
    return std::make_unique<UnavailableAppleSignIn>();
}

bool socialSignInOffered()
{
    return false; // neither service exists here, so their buttons could only fail
}

} // namespace lumivane
