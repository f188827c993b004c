/*
 * Stores whether the platform offers social sign-in and signals only when that differs from
 * before.
 */
#include "app/screens/auth/sign_in_options.h"

#include "app/platform/sign_in_services.h"

namespace lumivane {

void SignInOptions::checkPlatform()
{
    const bool offered = socialSignInOffered();
    if (offered == m_showSocialSignIn)
        return;
    m_showSocialSignIn = offered;
    emit changed();
}

} // namespace lumivane
