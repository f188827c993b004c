#include "app/screens/onboarding/onboarding_flow.h"


#include "app/core/owner_guard.h"
#include "app/core/debug_log.h"
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/connect_on_start.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/vpn_provider.h"


namespace lumivane {
namespace {

std::chrono::milliseconds &splash()
{
    static std::chrono::milliseconds period = OnboardingFlow::kSplashPeriod;
    return period;
}

// A store that cannot be read counts as holding nothing: the user must never be left on the splash.
QCoro::Task<std::optional<QVariant>> storedValue(QString key)
{
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_return store->get(key);
    } catch (const StoreError &error) {
        debugLog(QStringLiteral("⚠️ Could not read \"%1\": %2").arg(key, error.message()));
        co_return std::nullopt;
    }
}

} // namespace

void OnboardingFlow::setSplashPeriodForTesting(std::chrono::milliseconds period)
{
    splash() = period;
}

std::chrono::milliseconds OnboardingFlow::splashPeriod()
{
    return splash();
}

OnboardingFlow::OnboardingFlow(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire a little early
    connect(&m_timer, &QTimer::timeout, this, [this] { run(); });
    m_timer.start(splashPeriod());
}

QCoro::Task<void> OnboardingFlow::run()
{
    // This object goes with its screen; after each wait, a gone owner means the screen is gone.
    const OwnerGuard owner(this);

    const std::optional<QVariant> token = co_await storedValue(QStringLiteral("token"));
    if (owner.gone())
        co_return;

    // The holders catch and log their own failures, so a backend that is down or a store that
    // fails does not stop the sequence.
    if (!token || token->toString().isEmpty())
        co_await AppScope::instance().authProvider()->startGuestSession();
    if (owner.gone())
        co_return;

    MainProvider *main = AppScope::instance().mainProvider();
    debugLog(QStringLiteral("Goto"));
    co_await main->vpnProvider()->initializeVpn();
    if (owner.gone())
        co_return;
    co_await main->pleaseGetServers();
    if (owner.gone())
        co_return;
    main->startGettingStage();
    main->startSpeedMonitoring();
    co_await main->pleaseGetUser();
    if (owner.gone())
        co_return;
    co_await main->getDeviceID();

    const std::optional<QVariant> consentValue = co_await storedValue(QStringLiteral("user_consent"));
    if (owner.gone())
        co_return;
    // Only a stored yes counts; absent, no, or a value of another kind lead to the consent screen.
    const bool consent = consentValue && consentValue->typeId() == QMetaType::Bool && consentValue->toBool();
    if (consent) {
        navigator()->replace(QStringLiteral("Home"));
        connectOnStart(main); // not waited for
    } else {
        debugLog(QStringLiteral("User consent is false"));
        navigator()->replace(QStringLiteral("UserConsentScreen"));
    }
}

} // namespace lumivane
