#pragma once

// The state holders and the navigator as the QML module "Lumivane" sees them. The holders stay
// plain C++ classes; these declarations give them their QML names as singletons that the
// application scope owns.

#include "app/provider/auth_provider.h"
#include "app/provider/google_provider.h"
#include "app/provider/main_provider.h"
#include "app/exclusions/excluded_apps.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/shell/user_settings.h"
#include "app/vpn/dns_status.h"

#include <QQmlEngine>

namespace lumivane::qml {

// The scope creates a holder on the first request and keeps it; the engine must not delete it.
template<typename Holder>
Holder *keptByScope(Holder *holder)
{
    QQmlEngine::setObjectOwnership(holder, QQmlEngine::CppOwnership);
    return holder;
}

struct MainProviderForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::MainProvider)
    QML_NAMED_ELEMENT(MainProvider)
    QML_SINGLETON
public:
    static MainProvider *create(QQmlEngine *, QJSEngine *) { return keptByScope(AppScope::instance().mainProvider()); }
};

struct AuthProviderForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::AuthProvider)
    QML_NAMED_ELEMENT(AuthProvider)
    QML_SINGLETON
public:
    static AuthProvider *create(QQmlEngine *, QJSEngine *) { return keptByScope(AppScope::instance().authProvider()); }
};

struct GoogleProviderForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::GoogleProvider)
    QML_NAMED_ELEMENT(GoogleProvider)
    QML_SINGLETON
public:
    static GoogleProvider *create(QQmlEngine *, QJSEngine *) { return keptByScope(AppScope::instance().googleProvider()); }
};

// The switches of the settings screen; they live to the end of the process.
struct UserSettingsForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::UserSettings)
    QML_NAMED_ELEMENT(UserSettings)
    QML_SINGLETON
public:
    static UserSettings *create(QQmlEngine *, QJSEngine *) { return keptByScope(UserSettings::instance()); }
};

// The Settings screen's line about DNS; lives to the end of the process.
struct DnsStatusForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::DnsStatus)
    QML_NAMED_ELEMENT(DnsStatus)
    QML_SINGLETON
public:
    static DnsStatus *create(QQmlEngine *, QJSEngine *) { return keptByScope(DnsStatus::instance()); }
};

// The applications outside the tunnel; the list lives to the end of the process.
struct ExcludedAppsForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::ExcludedApps)
    QML_NAMED_ELEMENT(ExcludedApps)
    QML_SINGLETON
public:
    static ExcludedApps *create(QQmlEngine *, QJSEngine *) { return keptByScope(ExcludedApps::instance()); }
};

struct NavigatorForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::Navigator)
    QML_NAMED_ELEMENT(Navigator)
    QML_SINGLETON
public:
    static Navigator *create(QQmlEngine *, QJSEngine *) { return keptByScope(navigator()); }
};

struct DialogAnswerForeign
{
    Q_GADGET
    QML_FOREIGN(lumivane::DialogAnswer)
    QML_NAMED_ELEMENT(DialogAnswer)
    QML_UNCREATABLE("made by the navigator")
};

} // namespace lumivane::qml
