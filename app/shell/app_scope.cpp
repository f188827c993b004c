/*
 * Creates each state holder when it is first asked for, as a child of the one scope object, and
 * returns the same holder afterwards.
 */
#include "app/shell/app_scope.h"

#include "app/provider/auth_provider.h"
#include "app/provider/google_provider.h"
#include "app/provider/main_provider.h"

namespace lumivane {

AppScope &AppScope::instance()
{
    static AppScope *scope = new AppScope(); // never destroyed: holders live to the process's end
    return *scope;
}

MainProvider *AppScope::mainProvider()
{
    if (!m_main) {
        m_main = new MainProvider(this);
        // Emitted after the pointer is set, so a slot that calls mainProvider() gets this holder.
        emit mainProviderCreated(m_main);
    }
    return m_main;
}

AuthProvider *AppScope::authProvider()
{
    if (!m_auth)
        m_auth = new AuthProvider(this);
    return m_auth;
}

GoogleProvider *AppScope::googleProvider()
{
    if (!m_google)
        m_google = new GoogleProvider(this);
    return m_google;
}

} // namespace lumivane
