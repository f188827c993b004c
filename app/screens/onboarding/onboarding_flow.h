#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>

namespace lumivane {

// What the splash does behind the picture: one timer, then a session, the holders' start-up
// sequence, and the next screen. It belongs to the splash screen (its parent) and stops doing
// anything the moment that screen is gone.
class OnboardingFlow : public QObject
{
    Q_OBJECT
    QML_ELEMENT
public:
    static constexpr std::chrono::milliseconds kSplashPeriod{6000};
    // Tests shorten the splash; the real period is the default.
    static void setSplashPeriodForTesting(std::chrono::milliseconds period);
    static std::chrono::milliseconds splashPeriod();

    // Starts the single timer; nothing else happens before it fires.
    explicit OnboardingFlow(QObject *parent = nullptr);

    bool isWaiting() const { return m_timer.isActive(); }

private:
    QCoro::Task<void> run();

    QTimer m_timer;
};

} // namespace lumivane
