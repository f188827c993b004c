#pragma once

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

namespace lumivane {

// A network that wants a sign-in page seen before it carries anything (hotel, airport) cannot be
// used while the kill switch holds the traffic: the tunnel never comes up. While the user waits in
// "Connecting" with the kill switch on, this asks the tunnel service every 3 s (the first time 3 s
// in, when most connects are through) whether the network wants a sign-in, offers the sign-in
// window, and counts it down; once the network is passed it closes the window, and the tunnel
// comes up again.
class PortalWatch : public QObject
{
    Q_OBJECT
public:
    enum class State {
        None,   // nothing to say
        Notice, // the network wants a sign-in: offer the window
        Window, // the window is open
    };
    Q_ENUM(State)

    // What one look at the network found (the tunnel service's "checkNetwork" answer).
    struct Look
    {
        QString networkManager; // "portal", "full", ...; empty without a word
        bool probed = false;
        bool reached = false;
        int status = 0;
        int secondsLeft = 0; // of the window
    };
    // The network wants a sign-in / is passed, by that look.
    static bool wantsSignIn(const Look &look);
    static bool passed(const Look &look);

    static constexpr std::chrono::milliseconds kCheckEvery{3000};
    // Tests look more often; zero restores the period.
    void setPeriodForTesting(std::chrono::milliseconds period) { m_checks.setInterval(period.count() > 0 ? period : kCheckEvery); }

    static PortalWatch *instance();

    State state() const { return m_state; }
    int secondsLeft() const;
    // The connection status text, as the home screen shows it.
    void setStatus(const QString &status);
    // Opens or renews the window; ends it.
    QCoro::Task<void> openWindow();
    QCoro::Task<void> closeWindow();
    // One look now (tests; the timer's tick).
    QCoro::Task<void> check();

signals:
    void changed();

private:
    PortalWatch();
    bool watching() const;
    void take(const Look &look);
    void setState(State state);

    QString m_status = QStringLiteral("Disconnected");
    State m_state = State::None;
    QDeadlineTimer m_windowEnds;
    QTimer m_checks;
    QTimer m_seconds; // the countdown's tick while the window is open
    bool m_checking = false;
};

} // namespace lumivane
