#include "app/screens/onboarding/onboarding_flow.h"


#include "app/core/owner_guard.h"
#include "app/core/debug_log.h"
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/connect_on_start.h"
#include "app/shell/holder_start.h"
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

    const bool started = co_await startHolders(this);
    if (!started || owner.gone())
        co_return;
    MainProvider *main = AppScope::instance().mainProvider();

    const std::optional<QVariant> consentValue = co_await storedValue(QStringLiteral("user_consent"));
    if (owner.gone())
        co_return;
    // Only a stored yes counts; anything else leads to the consent screen.
    if (isConsent(consentValue)) {
        navigator()->replace(QStringLiteral("Home"));
        connectOnStart(main); // not waited for
    } else {
        debugLog(QStringLiteral("User consent is false"));
        navigator()->replace(QStringLiteral("UserConsentScreen"));
    }
}

} // namespace lumivane
