/*
 * Feeds TunnelHealth hand-written counter readings and checks the verdict after each one. Time
 * comes in with the samples and events, so a story of 300 s runs in an instant and needs no event
 * loop. Most cases are rows of a table that judges() replays in order on a fresh object, since a
 * verdict depends on what came before it. Two further tests cover the pause until the next sample
 * and a device with several peers.
 */
#include "recovery/tunnel_health.h"

#include <QTest>

using namespace lumivane::tunneld;
using namespace std::chrono_literals;
using V = TunnelHealth::Verdict;

namespace {

// One line of a story: at `at` seconds, either an event or a sample of the one peer's counters,
// and the verdict that sample must give.
struct Line
{
    // Counters are running totals, as a device reports them, not amounts per sample. For an event
    // judges() reads just the time and the kind; the expected verdict is not looked at.
    double at;
    enum Kind { Sample, Resume, RouteChange } kind = Sample;
    quint64 rx = 0, tx = 0;
    qint64 handshake = 0;
    V expected = V::Idle;
    int keepalive = 0;
};
using Story = QList<Line>;

// The handshake stays at 1000 unless a story changes it, so a new handshake cannot pass for an
// answer by accident.
Line sample(double at, quint64 rx, quint64 tx, V expected, qint64 handshake = 1000, int keepalive = 0)
{
    return {at, Line::Sample, rx, tx, handshake, expected, keepalive};
}
Line happens(double at, Line::Kind kind)
{
    return {at, kind};
}

// Multiplied before the cast, so half seconds survive: 15.5 becomes 15500 ms.
std::chrono::milliseconds ms(double seconds)
{
    return std::chrono::milliseconds(qint64(seconds * 1000));
}

// Traffic every second from `from` to `to`; the peer answers when `answered`.
Story traffic(double from, double to, quint64 &rx, quint64 &tx, bool answered, V expected)
{
    // Both ends are included, so 1 to 20 gives 20 samples. The totals are references: a second
    // call goes on where the first stopped, which lets a story turn from answered to unanswered
    // without a break in its counters.
    Story story;
    for (double t = from; t <= to; t += 1) {
        tx += 500;
        if (answered)
            rx += 400;
        story << sample(t, rx, tx, expected);
    }
    return story;
}

} // namespace

// Lets a Story be a column of the test table. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Story)

class TunnelHealthTest : public QObject
{
    Q_OBJECT
private slots:
    void judges_data();
    void judges();
    void samplesRarelyWhileIdle();
    void peersAreJudgedApart();
};

void TunnelHealthTest::judges_data()
{
    QTest::addColumn<Story>("story");
    quint64 rx = 1000, tx = 1000;

    QTest::newRow("idle: nothing sent, nothing judged")
        << Story{sample(0, 100, 100, V::Idle), sample(30, 100, 100, V::Idle), sample(300, 100, 100, V::Idle)};

    // traffic() moved or will move these totals, so each story that uses it begins by setting them
    // back.
    rx = 1000, tx = 1000;
    {
        Story s{sample(0, rx, tx, V::Idle)};
        s += traffic(1, 20, rx, tx, true, V::Healthy);
        // Same totals as at 20 s, tx 11000 and rx 9000: nothing was sent since, so there is
        // nothing to judge.
        s += sample(25, rx, tx, V::Idle);
        QTest::newRow("answered traffic is healthy") << s;
    }

    rx = 1000, tx = 1000;
    {
        Story s{sample(0, rx, tx, V::Idle)};
        s += traffic(1, 4, rx, tx, true, V::Healthy);
        // The peer dies after 4 s; sending goes on: unanswered from the first silent sample at 5 s.
        s += traffic(5, 19, rx, tx, false, V::Unanswered);
        // Silence began at 5 s. The sample at 19 s is 14 s into it and still unanswered; 20 s
        // makes the full 15.
        s += traffic(20, 22, rx, tx, false, V::Stalled);
        QTest::newRow("sent and unanswered for 15 s: stalled") << s;
    }

    // The wait runs from 1 s, so 15.5 s is 14.5 s in and 16 s is exactly 15. It goes on although
    // nothing more is sent.
    QTest::newRow("one packet unanswered stalls too: a live peer sends a keepalive back")
        << Story{sample(0, 100, 100, V::Idle), sample(1, 100, 200, V::Unanswered), sample(6, 100, 200, V::Unanswered),
                 sample(15.5, 100, 200, V::Unanswered), sample(16, 100, 200, V::Stalled)};

    QTest::newRow("the keepalive that answers in time")
        << Story{sample(0, 100, 100, V::Idle), sample(1, 100, 200, V::Unanswered), sample(11, 132, 200, V::Healthy),
                 sample(16, 132, 200, V::Idle), sample(40, 132, 200, V::Idle)};

    // rx stays at 100 throughout; the handshake moving from 1000 to 1014 is the whole answer. The
    // bytes sent by 16 s then open a new wait.
    QTest::newRow("a fresh handshake is an answer")
        << Story{sample(0, 100, 100, V::Idle), sample(1, 100, 300, V::Unanswered), sample(14, 100, 500, V::Unanswered, 1000),
                 sample(15, 100, 700, V::Healthy, 1014), sample(16, 100, 900, V::Unanswered, 1014)};

    // With an interval of 25 s, 32 bytes in 25 s and 64 in 30 s pass as keepalives. The 172 bytes
    // within one second at 81 s do not, and 15 s later the tunnel is stalled.
    QTest::newRow("persistent keepalives alone are not traffic")
        << Story{sample(0, 100, 100, V::Idle, 1000, 25), sample(25, 100, 132, V::Idle, 1000, 25),
                 sample(55, 100, 196, V::Idle, 1000, 25), sample(80, 100, 228, V::Idle, 1000, 25),
                 // ... but data beside them is
                 sample(81, 100, 400, V::Unanswered, 1000, 25), sample(96, 100, 432, V::Stalled, 1000, 25)};

    QTest::newRow("after a resume, the first unanswered second stalls")
        << Story{sample(0, 100, 100, V::Idle), happens(100, Line::Resume), sample(100, 100, 100, V::Idle),
                 sample(101, 100, 300, V::Unanswered), sample(102, 100, 400, V::Stalled)};

    QTest::newRow("after a route change, the same")
        << Story{sample(0, 100, 100, V::Idle), sample(1, 200, 200, V::Healthy), happens(1.5, Line::RouteChange),
                 sample(2, 200, 300, V::Unanswered), sample(3, 200, 400, V::Stalled)};

    // The haste has no short expiry: the resume at 10 s still cuts the wait that starts at 61 s
    // down to one second.
    QTest::newRow("an idle tunnel is not judged after a resume either, until it sends")
        << Story{sample(0, 100, 100, V::Idle),  happens(10, Line::Resume),           sample(15, 100, 100, V::Idle),
                 sample(60, 100, 100, V::Idle), sample(61, 100, 300, V::Unanswered), sample(62, 100, 400, V::Stalled)};

    // The answer at 11 s restores the normal limit, so the wait from 12 s is still unanswered at
    // 26 s and stalls at 27 s.
    QTest::newRow("an answer after a resume ends its haste")
        << Story{sample(0, 100, 100, V::Idle),        happens(10, Line::Resume),           sample(11, 300, 300, V::Healthy),
                 sample(12, 300, 500, V::Unanswered), sample(13, 300, 600, V::Unanswered), sample(26, 300, 700, V::Unanswered),
                 sample(27, 300, 800, V::Stalled)};

    // tx falls from 6000 to 0. The totals are unsigned, so a plain difference would wrap to a huge
    // amount. The wait begun at 1 s goes too: 20 s is past its limit and still idle.
    QTest::newRow("counters that start over (a new device) are a new baseline")
        << Story{sample(0, 5000, 5000, V::Idle), sample(1, 5000, 6000, V::Unanswered), sample(2, 0, 0, V::Idle),
                 sample(3, 0, 0, V::Idle), sample(20, 0, 0, V::Idle)};
}

void TunnelHealthTest::judges()
{
    QFETCH(Story, story);
    TunnelHealth health;
    for (const Line &line : story) {
        if (line.kind == Line::Resume) {
            health.noteResume(ms(line.at));
            continue;
        }
        if (line.kind == Line::RouteChange) {
            health.noteRouteChange(ms(line.at));
            continue;
        }
        const DeviceSample s{ms(line.at), {{"peer", line.rx, line.tx, line.handshake, line.keepalive}}};
        const V got = health.observe(s);
        // QCOMPARE shows the two verdicts but not where in the story they differ.
        if (got != line.expected)
            qWarning() << "at" << line.at << "s";
        QCOMPARE(got, line.expected);
        QCOMPARE(health.verdict(), got);
    }
}

void TunnelHealthTest::samplesRarelyWhileIdle()
{
    TunnelHealth health;
    QCOMPARE(health.nextSampleIn(), std::chrono::milliseconds(TunnelHealth::kIdleSampling));
    health.observe({0s, {{"peer", 100, 100, 1000, 0}}});
    QCOMPARE(health.nextSampleIn(), std::chrono::milliseconds(TunnelHealth::kIdleSampling));
    health.observe({5s, {{"peer", 100, 300, 1000, 0}}}); // an answer is due
    QCOMPARE(health.nextSampleIn(), std::chrono::milliseconds(TunnelHealth::kBusySampling));
    health.observe({6s, {{"peer", 200, 300, 1000, 0}}}); // answered
    QCOMPARE(health.nextSampleIn(), std::chrono::milliseconds(TunnelHealth::kBusySampling));
    // No counter moved since 6 s and no answer is due, so the slow pace returns.
    health.observe({7s, {{"peer", 200, 300, 1000, 0}}}); // quiet again
    QCOMPARE(health.nextSampleIn(), std::chrono::milliseconds(TunnelHealth::kIdleSampling));
    health.noteResume(8s); // the next traffic must be looked at promptly
    QCOMPARE(health.nextSampleIn(), std::chrono::milliseconds(TunnelHealth::kBusySampling));
    // Drops the haste that the resume left behind, not just the counters.
    health.reset();
    QCOMPARE(health.nextSampleIn(), std::chrono::milliseconds(TunnelHealth::kIdleSampling));
}

void TunnelHealthTest::peersAreJudgedApart()
{
    TunnelHealth health;
    health.observe({0s, {{"a", 100, 100, 1000, 0}, {"b", 100, 100, 1000, 0}}});
    // b answers, a does not: the tunnel is as bad as its worst peer.
    for (int t = 1; t <= 15; ++t)
        health.observe(
            {std::chrono::seconds(t),
             {{"a", 100, quint64(100 + 100 * t), 1000, 0}, {"b", quint64(100 + 100 * t), quint64(100 + 100 * t), 1000, 0}}});
    // The wait for a began at 1 s, so 15 s is 14 s into it. The next sample completes 15 and
    // stalls the tunnel, however well b answers.
    QCOMPARE(health.verdict(), V::Unanswered);
    QCOMPARE(health.observe({16s, {{"a", 100, 1800, 1000, 0}, {"b", 1800, 1800, 1000, 0}}}), V::Stalled);
    // a removed from the device: only b is left to judge.
    QCOMPARE(health.observe({17s, {{"b", 1900, 1900, 1000, 0}}}), V::Healthy);
}

QTEST_APPLESS_MAIN(TunnelHealthTest)
#include "tst_tunnel_health.moc"
