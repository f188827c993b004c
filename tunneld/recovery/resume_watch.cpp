/*
 * Reports wake-ups from two sources that run side by side: logind's PrepareForSleep signal and a
 * timer that watches the time spent asleep grow. Both end in announce(), which emits resumed(). To
 * report a wake-up once, announce() moves the clock baseline forward when logind is first, and
 * m_clocksTold mutes logind for a while when the clocks are first. Without a bus or a subscription
 * the timer carries on alone.
 */
#include "recovery/resume_watch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QPointer>

#include <time.h>

namespace lumivane::tunneld {

Q_LOGGING_CATEGORY(lcResume, "lumivane.tunneld.watch")

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrepareForSleep = QStringLiteral("PrepareForSleep");

std::chrono::nanoseconds read(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

ResumeWatch::ResumeWatch(QObject *parent) : QObject(parent)
{
    m_clockCheck.setInterval(kClockCheck);
    connect(&m_clockCheck, &QTimer::timeout, this, &ResumeWatch::checkClocks);
}

// The delegated constructor sets up the timer; with m_bus already filled, start() does not reach
// for the system bus.
ResumeWatch::ResumeWatch(QDBusConnection bus, QObject *parent) : ResumeWatch(parent)
{
    m_bus = std::move(bus);
}

ResumeWatch::~ResumeWatch()
{
    stop();
}

std::chrono::nanoseconds ResumeWatch::timeAsleep()
{
    // The two clocks are read one after the other, so the difference is off by the moment between
    // the reads, which is tiny beside kJump.
    return read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC);
}

void ResumeWatch::setClockForTest(std::function<std::chrono::nanoseconds()> timeAsleep, std::chrono::milliseconds every)
{
    m_timeAsleep = std::move(timeAsleep);
    m_clockCheck.setInterval(every);
}

void ResumeWatch::start()
{
    if (m_running)
        return;
    m_running = true;
    // The baseline is taken at each start, so sleep from before it is not announced.
    m_lastAsleep = m_timeAsleep();
    m_clockCheck.start();
    if (!m_bus)
        m_bus = QDBusConnection::systemBus();
    if (!m_bus->isConnected()) {
        if (!m_toldAbsent)
            qCInfo(lcResume).noquote() << "no system bus (" + m_bus->lastError().message() +
                                              "); waking up is told by the clocks only";
        // Stays set across stop() and start(), so a missing bus or logind is logged once per
        // object.
        m_toldAbsent = true;
        return;
    }
    // Subscribing by logind's name: only the owner of that name (logind, by the bus's policy) is
    // heard, and the subscription holds when logind starts later.
    m_subscribed = m_bus->connect(kLogind, kLogindPath, kLogindManager, kPrepareForSleep, this, SLOT(onPrepareForSleep(bool)));
    if (!m_subscribed && !m_toldAbsent) {
        qCInfo(lcResume).noquote() << "cannot subscribe to logind's sleep signal:" << m_bus->lastError().message();
        m_toldAbsent = true;
    }
    if (m_subscribed && !m_toldAbsent)
        lookForLogind();
}

void ResumeWatch::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_clockCheck.stop();
    if (m_subscribed)
        m_bus->disconnect(kLogind, kLogindPath, kLogindManager, kPrepareForSleep, this, SLOT(onPrepareForSleep(bool)));
    m_subscribed = false;
}

void ResumeWatch::lookForLogind()
{
    // Asked without waiting: a daemon must not hang on a slow bus.
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(QDBusMessage(ask) << kLogind), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<bool> reply = *call;
        // An error reply is treated like a plain no: either way the log says once that the clocks
        // stand in.
        if (m_toldAbsent || (reply.isValid() && reply.value()))
            return;
        m_toldAbsent = true;
        qCInfo(lcResume) << "logind is not on the system bus; waking up is told by the clocks until it is";
    });
}

void ResumeWatch::onPrepareForSleep(bool sleeping)
{
    if (!m_running)
        return;
    if (sleeping) {
        qCInfo(lcResume) << "the machine is going to sleep";
        return;
    }
    // The clocks may have told of this wake-up already.
    if (m_clocksTold.isValid() && m_clocksTold.elapsed() < std::chrono::milliseconds(kSameWakeUp).count())
        return;
    announce("logind");
}

void ResumeWatch::checkClocks()
{
    const std::chrono::nanoseconds asleep = m_timeAsleep();
    const std::chrono::nanoseconds jump = asleep - m_lastAsleep;
    // Moves at each check, so short sleeps do not add up: two of 2 s seen by separate checks stay
    // unannounced, while a growth from 100 s to 400 s is a jump of 300 s and is told.
    m_lastAsleep = asleep;
    if (jump > kJump) {
        // Started here and not in announce(), so a wake-up told by logind does not mute logind's
        // next one.
        m_clocksTold.start();
        announce("the clocks");
    }
}

void ResumeWatch::announce(const char *source)
{
    // The clocks count from here, so that they do not tell of a wake-up logind told of.
    m_lastAsleep = m_timeAsleep();
    qCInfo(lcResume) << "the machine woke up, told by" << source;
    // Emitted last, when the baseline is already up to date, so a slot may call stop() or start()
    // from here.
    emit resumed();
}

} // namespace lumivane::tunneld
