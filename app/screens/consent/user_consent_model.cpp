/*
 * Holds the consent screen's state and runs its acceptance. The constructor starts a clock from 0
 * to 1, and three static functions turn that clock into opacity, slide and scale, so the whole
 * entry effect follows from one value. A separate flag picks the button's label and icon.
 * acceptance() is a coroutine that stores the consent and starts a guest session first, then
 * touches the interface only while the model lives and its screen is shown.
 */
#include "app/screens/consent/user_consent_model.h"


#include "app/core/owner_guard.h"
#include "app/core/settings.h"
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/message_bar.h"
#include "app/shell/navigator.h"
#include "app/shell/url_opener.h"
#include "app/storage/preferences_store.h"

#include <QCoroTimer>
#include <QEasingCurve>
#include <QQuickItem>

#include <algorithm>

namespace lumivane {
namespace {

UserConsentModel::Periods &currentPeriods()
{
    // Built on first use and shared by the whole process.
    static UserConsentModel::Periods periods;
    return periods;
}

// Where `clock` stands inside [begin, end], from 0 to 1.
qreal within(qreal clock, qreal begin, qreal end)
{
    // With [0.2, 1.0], clock 0.6 gives 0.5, while clock 0.1 gives -0.125 and is clamped to 0. The
    // bounds must differ, as their distance is the divisor.
    return std::clamp((clock - begin) / (end - begin), 0.0, 1.0);
}

qreal easedOut(qreal progress)
{
    return QEasingCurve(QEasingCurve::OutCubic).valueForProgress(progress);
}

} // namespace

UserConsentModel::Periods UserConsentModel::periods()
{
    return currentPeriods();
}

void UserConsentModel::setPeriodsForTesting(const Periods &periods)
{
    currentPeriods() = periods;
}

UserConsentModel::UserConsentModel(QObject *parent) : QObject(parent)
{
    m_entryClock.setStartValue(0.0);
    m_entryClock.setEndValue(1.0);
    // Read once here, so a period set for testing must be in place before the model is created.
    m_entryClock.setDuration(int(periods().entryAnimation.count()));
    connect(&m_entryClock, &QVariantAnimation::valueChanged, this, &UserConsentModel::entryChanged);
    m_entryClock.start();
}

QStringList UserConsentModel::terms()
{
    return {
        QStringLiteral("By using Lumivane, you agree not to use our service for any illegal or unauthorized activities."),
        QStringLiteral(
            "Lumivane follows a strict no-logs policy and does not track, store, or share your online activities, browsing history, or personal data."),
        QStringLiteral(
            "Lumivane collects only non-personal information for improving service quality and developing new features."),
        QStringLiteral("You must be of legal age to use VPN services according to the laws of your country."),
        QStringLiteral("Lumivane is provided \"as-is\" without warranties and is not liable for any damages."),
        QStringLiteral("Lumivane may suspend or terminate access for any misuse or violation of our terms of service."),
    };
}

QString UserConsentModel::continueLabel() const
{
    return m_accepted ? QStringLiteral("Start Your Journey") : QStringLiteral("Accept Terms to Continue");
}

QString UserConsentModel::continueIcon() const
{
    return m_accepted ? QStringLiteral("rocket_launch") : QStringLiteral("lock");
}

qreal UserConsentModel::clock() const
{
    return m_entryClock.currentValue().toReal();
}

qreal UserConsentModel::contentOpacityAt(qreal clock)
{
    // Fully opaque from clock 0.7 on; at 0.35 the progress is 0.5, which the cubic curve lifts to
    // 0.875.
    return easedOut(within(clock, 0.0, 0.7));
}

qreal UserConsentModel::contentSlideAt(qreal clock)
{
    // Stays at 0.3 until clock 0.2 and reaches 0 at the end; at 0.6 it is 0.3 * (1 - 0.875) =
    // 0.0375.
    return 0.3 * (1.0 - easedOut(within(clock, 0.2, 1.0)));
}

qreal UserConsentModel::headerScaleAt(qreal clock)
{
    QEasingCurve elastic(QEasingCurve::OutElastic);
    elastic.setAmplitude(1.0);
    elastic.setPeriod(0.4);
    // Holds 0.8 until clock 0.4 and settles at 1.0. The elastic curve overshoots on the way, so
    // the scale briefly exceeds 1.
    return 0.8 + 0.2 * elastic.valueForProgress(within(clock, 0.4, 1.0));
}

void UserConsentModel::toggle()
{
    m_accepted = !m_accepted;
    // One signal covers the flag, the label and the icon, since all three derive from m_accepted.
    emit changed();
}

void UserConsentModel::openTermsOfService()
{
    openUrl(settings().termsOfServiceUrl); // the page opens outside; nothing here waits for it
}

void UserConsentModel::openPrivacyPolicy()
{
    navigator()->push(QStringLiteral("PrivacyPolicyScreen"));
}

bool UserConsentModel::screenShown() const
{
    const auto *screen = qobject_cast<QQuickItem *>(parent());
    // A parent that is missing or is not a visual item counts as shown, so the model also works
    // without a screen.
    return !screen || screen->isVisible();
}

QCoro::Task<void> UserConsentModel::acceptance()
{
    const OwnerGuard owner(this);
    // A copy taken before the first wait keeps one set of periods for the whole run.
    const Periods timing = periods();
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_await store->setBool(QStringLiteral("user_consent"), true);
        // Whatever session was stored, the guest identity replaces it; the token stays.
        co_await AppScope::instance().authProvider()->startGuestSession();
        // The consent and guest session steps are finished by now; a screen that has gone or is
        // covered only skips the welcome and the move to sign-in.
        if (owner.gone() || !screenShown())
            co_return;
        MessageBar::instance()->show(QStringLiteral("Welcome to Lumivane! 🎉"), MessageBar::Tone::Accent, timing.welcomeMessage);
        QTimer pause;
        pause.setSingleShot(true);
        pause.setTimerType(Qt::PreciseTimer);
        pause.start(timing.pauseBeforeSignIn);
        co_await &pause;
        // Checked again because the user can leave during the pause, and replace() would then act
        // on a different screen.
        if (owner.gone() || !screenShown())
            co_return;
        navigator()->replace(QStringLiteral("Loginpage"));
    } catch (const std::exception &error) {
        if (!owner.gone() && screenShown())
            MessageBar::instance()->show(QStringLiteral("Error: ") + QString::fromUtf8(error.what()), MessageBar::Tone::Error,
                                         timing.welcomeMessage);
    }
}

} // namespace lumivane
