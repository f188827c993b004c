/*
 * Drives the recovery ladder against a fake tunnel and checks which steps it takes, in what order,
 * and how a run ends. The fake holds the state of link, route and peer and notes the calls made on
 * it, while the tests listen to the ladder's signals and feed it networkChanged() or cancel().
 * Runs share one event loop, with waits cut to milliseconds, so signals are connected before run()
 * starts. The fake is declared before the ladder that refers to it and so outlives it.
 */
#include "recovery/recovery_ladder.h"

#include <QTest>
#include <QTimer>

#include <QPointer>

#include <qcoro/qcorotimer.h>

using namespace lumivane::tunneld;
using namespace std::chrono_literals;
using Outcome = RecoveryLadder::Outcome;

namespace {

// A tunnel whose peer answers again after a chosen step; each call is noted.
class FakeTunnel : public QObject, public RecoveryActions
{
    Q_OBJECT
public:
    // A step that hangs ends with its tunnel, so that nothing of it outlives the test.
    ~FakeTunnel() override
    {
        // Resuming lets the suspended resetEndpoints() run to its end while the members still
        // exist; the handle is cleared first, so it cannot be resumed twice.
        if (m_hung)
            std::exchange(m_hung, {}).resume();
    }

    bool routed = true;
    bool isUserspace = false;
    QString answersAfter; // "reset", "rebind", "rebuild" or "" for never
    bool hangOnReset = false;
    bool rebuildWorks = true;
    bool rebuildKeepsDevice = false;
    bool present = true; // the tunnel's link is there
    bool answersNeedRoute = false; // the peer is heard only once the route is back
    QStringList calls;

    QCoro::Task<bool> hasRouteToEndpoint() override { co_return routed; }
    QCoro::Task<bool> resetEndpoints() override
    {
        note(QStringLiteral("reset"));
        if (hangOnReset)
            co_await Hang{this};
        co_return true;
    }
    bool userspace() const override { return isUserspace; }
    QCoro::Task<bool> rebindListenPort() override
    {
        note(QStringLiteral("rebind"));
        co_return true;
    }
    // The peer is heard only through this: once mended, and with the route back where
    // answersNeedRoute asks for it, each prod adds 92 received bytes. Until then a prod changes
    // nothing.
    QCoro::Task<> prodHandshake() override
    {
        // WireGuard answers a prod once whatever was wrong has been mended.
        if (m_mended && (routed || !answersNeedRoute))
            m_life.rxBytes += 92;
        co_return;
    }
    QCoro::Task<PeerLife> peerLife() override
    {
        // The fake may be destroyed while this sleeps; the guarded pointer then yields an empty
        // PeerLife instead of a read of a dead member.
        QPointer<FakeTunnel> self(this);
        co_await QCoro::sleepFor(1ms); // the device is asked over a socket
        co_return self ? m_life : PeerLife{};
    }
    QCoro::Task<bool> rebuild() override
    {
        note(QStringLiteral("rebuild"));
        // A failed rebuild leaves the counters and `present` as they were, so a missing link is
        // still missing at the next attempt.
        if (!rebuildWorks)
            co_return false;
        if (!rebuildKeepsDevice)
            m_life = {}; // a new device
        present = true;
        co_return true;
    }
    bool tunnelPresent() const override { return present; }

private:
    // Awaitable that always suspends and hands its coroutine to the tunnel, which has room for one
    // handle; nothing but the destructor resumes it.
    struct Hang
    {
        FakeTunnel *tunnel;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { tunnel->m_hung = h; }
        void await_resume() const noexcept {}
    };

    // Records the call and mends the peer for good when it is the one chosen. An empty
    // answersAfter matches no call, so the peer stays dead.
    void note(const QString &call)
    {
        calls << call;
        if (call == answersAfter)
            m_mended = true;
    }

    std::coroutine_handle<> m_hung;
    bool m_mended = false;
    // Starts with traffic already counted, so that bytes from before the outage are there to be
    // mistaken for an answer.
    PeerLife m_life{1000, 5000};
};

// Short enough for a test, yet each step's wait, 200 ms at the least, is longer than the 30 ms
// after which climbs() cancels a run or brings the route back.
LadderTimings quick()
{
    LadderTimings t;
    t.routeWait = 2s;
    t.endpointReset = 300ms;
    t.rebind = 300ms;
    t.handshakeWait = 200ms;
    t.rebuild = 300ms;
    t.recheck = 20ms;
    t.firstPause = 20ms;
    t.longestPause = 80ms;
    return t;
}

} // namespace

class RecoveryLadderTest : public QObject
{
    Q_OBJECT
private slots:
    void climbs_data();
    void climbs();
    void pausesGrowToTheLongest_data();
    void pausesGrowToTheLongest();
    void logsEachStepWithItsCode();
    void saysOnceWhenTheOutageOutlastsItsBudget();
};

// `trace` is the step codes as announced, with "pause" for each failed attempt; `calls` is what
// the fake noted, which leaves out the waits R1 and R4. Rows that do not recover name a stopAt,
// since a failed attempt only leads to the next one.
void RecoveryLadderTest::climbs_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("recovered");

    // Situations: route=now|late|afterPause|never, shortRouteWait, answers=<call>, userspace, hang,
    // rebuildFails, keepDevice, gone (no link), stopAt=<step code>|pause2.
    QTest::newRow("route back at once, the endpoint reset helps") << "route=now answers=reset"
                                                                  << "R1 R2 R4" << QStringList{"reset"} << true;
    QTest::newRow("route back late: woken by the network change") << "route=late answers=reset"
                                                                  << "R1 R2 R4" << QStringList{"reset"} << true;
    // The reset mends the peer in the first attempt already, but without a route no prod is
    // answered, so the ladder goes on through the rebuild to the pause. The route then returns and
    // the second attempt succeeds.
    QTest::newRow("a network change ends the pause")
        << "route=afterPause answers=reset" << "R1 R2 R4 R5 R4 pause R1 R2 R4" << QStringList{"reset", "rebuild", "reset"} << true;
    QTest::newRow("userspace: the rebind helps") << "route=now answers=rebind userspace"
                                                 << "R1 R2 R3 R4" << QStringList{"reset", "rebind"} << true;
    QTest::newRow("kernel: no rebind") << "route=now answers=rebuild"
                                       << "R1 R2 R4 R5 R4" << QStringList{"reset", "rebuild"} << true;
    QTest::newRow("only a rebuild helps") << "route=now answers=rebuild userspace"
                                          << "R1 R2 R3 R4 R5 R4" << QStringList{"reset", "rebind", "rebuild"} << true;
    QTest::newRow("only a rebuild helps, and it keeps the device")
        << "route=now answers=rebuild keepDevice" << "R1 R2 R4 R5 R4" << QStringList{"reset", "rebuild"} << true;
    // The counters survive this rebuild unchanged and the peer never answers, so the second R4 has
    // to fail.
    QTest::newRow("a rebuild that keeps the device does not count old bytes as an answer")
        << "route=now keepDevice stopAt=pause1" << "R1 R2 R4 R5 R4 pause" << QStringList{"reset", "rebuild"} << false;
    QTest::newRow("a dead peer: attempts follow each other until a stop")
        << "route=now stopAt=pause2"
        << "R1 R2 R4 R5 R4 pause R1 R2 R4 R5 R4 pause" << QStringList{"reset", "rebuild", "reset", "rebuild"} << false;
    QTest::newRow("a failed rebuild is a failed attempt")
        << "route=now rebuildFails stopAt=pause2"
        << "R1 R2 R4 R5 pause R1 R2 R4 R5 pause" << QStringList{"reset", "rebuild", "reset", "rebuild"} << false;
    QTest::newRow("no route in time: the later steps are tried all the same")
        << "route=never shortRouteWait answers=reset" << "R1 R2 R4" << QStringList{"reset"} << true;
    QTest::newRow("the link is gone: straight to the rebuild") << "route=now gone answers=rebuild"
                                                               << "R1 R5 R4" << QStringList{"rebuild"} << true;
    QTest::newRow("the link is gone and a rebuild fails: the next attempt rebuilds again")
        << "route=now gone rebuildFails stopAt=pause2" << "R1 R5 pause R1 R5 pause" << QStringList{"rebuild", "rebuild"} << false;
    QTest::newRow("stopped while waiting for a route") << "route=never stopAt=R1"
                                                       << "R1" << QStringList{} << false;
    QTest::newRow("stopped in the middle of a step that hangs") << "route=now hang stopAt=R2"
                                                                << "R1 R2" << QStringList{"reset"} << false;
    QTest::newRow("stopped while waiting for a handshake") << "route=now stopAt=R4"
                                                           << "R1 R2 R4" << QStringList{"reset"} << false;
}

void RecoveryLadderTest::climbs()
{
    QFETCH(QString, situation);
    QFETCH(QString, trace);
    QFETCH(QStringList, calls);
    QFETCH(bool, recovered);
    const QStringList words = situation.split(' ');
    // A key that is absent gives an empty string: no answers= means a dead peer, no stopAt= means
    // no cancel.
    auto value = [&](const QString &key) {
        for (const QString &w : words)
            if (w.startsWith(key + '='))
                return w.mid(key.size() + 1);
        return QString();
    };

    FakeTunnel tunnel;
    const QString route = value("route");
    tunnel.routed = route == "now";
    tunnel.answersAfter = value("answers");
    tunnel.isUserspace = words.contains("userspace");
    tunnel.hangOnReset = words.contains("hang");
    tunnel.rebuildWorks = !words.contains("rebuildFails");
    tunnel.rebuildKeepsDevice = words.contains("keepDevice");
    tunnel.present = !words.contains("gone");
    LadderTimings timings = quick();
    if (words.contains("shortRouteWait"))
        timings.routeWait = 50ms;
    if (route == "late")
        timings.recheck = 1h; // only the network change can wake the wait
    if (route == "afterPause") {
        tunnel.answersNeedRoute = true;
        timings.routeWait = 50ms;
        // A pause that the network change failed to end would outlast the five seconds QTRY_VERIFY
        // waits by default.
        timings.firstPause = 1h; // only the network change can end the pause
    }
    RecoveryLadder ladder(tunnel, timings);
    const QString stopAt = value("stopAt");

    QStringList seen;
    // The route is set before the ladder is told, so that a check made in response finds it.
    auto routeComesBack = [&] {
        tunnel.routed = true;
        ladder.networkChanged();
    };
    connect(&ladder, &RecoveryLadder::stepStarted, this, [&](RecoveryLadder::Step step, int) {
        seen << RecoveryLadder::code(step);
        // Cancelling from a timer lets the step get under way first; after 30 ms the stop falls
        // inside its wait.
        if (stopAt == seen.last())
            QTimer::singleShot(30ms, &ladder, &RecoveryLadder::cancel);
        if (route == "late" && seen.last() == "R1")
            QTimer::singleShot(30ms, &ladder, routeComesBack);
    });
    connect(&ladder, &RecoveryLadder::attemptFailed, this, [&](int attempt, std::chrono::milliseconds) {
        seen << "pause";
        if (route == "afterPause")
            QTimer::singleShot(30ms, &ladder, routeComesBack);
        // 10 ms is shorter than the first pause of 20 ms, so the stop comes before another R1 can
        // join the trace: with pause2 it ends at the second "pause".
        if (stopAt == QStringLiteral("pause%1").arg(attempt))
            QTimer::singleShot(10ms, &ladder, &RecoveryLadder::cancel);
    });

    std::optional<Outcome> outcome;
    // Ladder and outcome are parameters, not captures: the lambda object is gone at the end of
    // this statement, while the coroutine's frame keeps its parameters. The task starts at once,
    // which is why isRunning() can be checked next.
    auto running = [](RecoveryLadder &ladder, std::optional<Outcome> &outcome) -> QCoro::Task<> {
        outcome = co_await ladder.run();
    }(ladder, outcome);
    QVERIFY(ladder.isRunning());
    // A stop ends the run even while a step hangs: the fake's reset is released only at its end.
    QTRY_VERIFY(outcome.has_value());
    QCOMPARE(*outcome == Outcome::Recovered, recovered);
    QCOMPARE(seen.join(' '), trace);
    QCOMPARE(tunnel.calls, calls);
    QVERIFY(!ladder.isRunning());
}

void RecoveryLadderTest::pausesGrowToTheLongest_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<int>("seconds");
    // Doubling from 1 s would give 32 s after attempt 6, which the 30 s limit cuts off.
    const int expected[] = {1, 2, 4, 8, 16, 30, 30};
    for (int i = 0; i < 7; ++i)
        QTest::addRow("after attempt %d", i + 1) << i + 1 << expected[i];
    // Doubling 999 times would overflow a built-in integer, so the limit has to hold for large
    // attempt numbers too.
    QTest::addRow("after attempt 1000") << 1000 << 30;
}

void RecoveryLadderTest::pausesGrowToTheLongest()
{
    QFETCH(int, attempt);
    QFETCH(int, seconds);
    QCOMPARE(RecoveryLadder::pauseAfter(attempt, LadderTimings{}), std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

void RecoveryLadderTest::logsEachStepWithItsCode()
{
    FakeTunnel tunnel;
    tunnel.answersAfter = "rebuild";
    tunnel.isUserspace = true;
    RecoveryLadder ladder(tunnel, quick());
    // Each ignoreMessage() call covers one message and fails the test if it does not come, hence
    // the R4 line twice: once after the rebind, once after the rebuild.
    for (const char *line : {"recovery: R1 waiting for a route to the endpoint (attempt 1)",
                             "recovery: R2 endpoint reset (attempt 1)", "recovery: R3 listen port rebind (attempt 1)",
                             "recovery: R4 waiting for a handshake (attempt 1)", "recovery: R5 rebuilding the tunnel (attempt 1)",
                             "recovery: R4 waiting for a handshake (attempt 1)", "recovery: the peer answers again (attempt 1)"})
        QTest::ignoreMessage(QtInfoMsg, line);
    QCOMPARE(QCoro::waitFor(ladder.run()), Outcome::Recovered);
}

// A node that stays dead: past the budget the ladder says so, once, and goes on climbing.
void RecoveryLadderTest::saysOnceWhenTheOutageOutlastsItsBudget()
{
    FakeTunnel tunnel;
    tunnel.rebuildWorks = false;
    LadderTimings timings = quick();
    timings.budget = 150ms;
    RecoveryLadder ladder(tunnel, timings);
    int attempts = 0;
    int told = 0;
    int attemptsWhenTold = 0;
    connect(&ladder, &RecoveryLadder::attemptFailed, this, [&](int attempt, std::chrono::milliseconds) { attempts = attempt; });
    connect(&ladder, &RecoveryLadder::outlasted, this, [&] {
        ++told;
        attemptsWhenTold = attempts;
    });
    std::optional<Outcome> outcome;
    auto running = [](RecoveryLadder &ladder, std::optional<Outcome> &outcome) -> QCoro::Task<> {
        outcome = co_await ladder.run();
    }(ladder, outcome);
    // Two more failed attempts after the signal give a second one time to show: if it came after
    // attempt 1, this waits for attempt 3 to fail.
    QTRY_VERIFY(told == 1 && attempts >= attemptsWhenTold + 2);
    QCOMPARE(told, 1);
    QVERIFY(ladder.isRunning());
    ladder.cancel();
    QTRY_VERIFY(outcome.has_value());
    QCOMPARE(*outcome, Outcome::Cancelled);
}

// The sleeps and timers need an event loop but no display, so a QCoreApplication will do.
QTEST_GUILESS_MAIN(RecoveryLadderTest)
#include "tst_recovery_ladder.moc"
