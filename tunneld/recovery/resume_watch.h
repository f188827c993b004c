#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace lumivane::tunneld {

// Tells when the machine woke from sleep. logind says so on the system bus (PrepareForSleep with
// false); where there is no bus or no logind, and as a second opinion, the clocks do: the time
// spent asleep is the part of CLOCK_BOOTTIME that CLOCK_MONOTONIC does not count, so it jumps
// over a sleep. The clocks are only read while started; stopped, nothing runs.
class ResumeWatch : public QObject
{
    Q_OBJECT
public:
    // Sleep shorter than this is not worth a look at the tunnel, and is below the checks' jitter.
    static constexpr std::chrono::seconds kJump{3};
    // How often the clocks are compared while started.
    static constexpr std::chrono::seconds kClockCheck{2};
    // logind telling of a wake-up this soon after the clocks did tells of the same one.
    static constexpr std::chrono::seconds kSameWakeUp{10};

    explicit ResumeWatch(QObject *parent = nullptr); // the system bus, reached at the first start
    explicit ResumeWatch(QDBusConnection bus, QObject *parent = nullptr);
    ~ResumeWatch() override;

    void start();
    void stop();
    bool isRunning() const { return m_running; }

    // Time asleep since boot, CLOCK_BOOTTIME − CLOCK_MONOTONIC.
    static std::chrono::nanoseconds timeAsleep();
    // Test seam: what the clock check reads, and how often.
    void setClockForTest(std::function<std::chrono::nanoseconds()> timeAsleep, std::chrono::milliseconds every);

signals:
    void resumed();

private slots:
    void onPrepareForSleep(bool sleeping);

private:
    void checkClocks();
    void announce(const char *source);
    void lookForLogind();

    std::optional<QDBusConnection> m_bus;
    bool m_running = false;
    bool m_subscribed = false;
    bool m_toldAbsent = false;
    std::function<std::chrono::nanoseconds()> m_timeAsleep = &ResumeWatch::timeAsleep;
    std::chrono::nanoseconds m_lastAsleep{};
    QTimer m_clockCheck;
    QElapsedTimer m_clocksTold;
};

} // namespace lumivane::tunneld
