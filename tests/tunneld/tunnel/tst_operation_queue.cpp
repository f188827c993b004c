#include "tunnel/operation_queue.h"

#include <QCoreApplication>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

using namespace lumivane::tunneld;
using namespace std::chrono_literals;
using Kind = OperationQueue::Kind;
using Place = std::unique_ptr<OperationQueue::Place>;

namespace {

constexpr uid_t kMember = 1000;
constexpr uid_t kOtherMember = 1001;

// One operation: waits for its turn, holds it for `hold` (a step that suspends; yieldable to a
// stop when asked) or not at all, and notes what happened to it.
QCoro::Task<> operation(Place place, QString name, std::chrono::milliseconds hold, QStringList &ran, bool yieldable = false)
{
    const bool served = co_await place->turn();
    if (!served) {
        ran.append(name + QStringLiteral(" moot"));
        co_return;
    }
    ran.append(name + QStringLiteral(" begins"));
    place->setYieldable(yieldable);
    if (hold > 0ms)
        co_await QCoro::sleepFor(hold);
    if (place->moot()) {
        ran.append(name + QStringLiteral(" given up"));
        co_return;
    }
    ran.append(name + QStringLiteral(" ends"));
}

// Waits on a place it does not own, and says whether it was ever woken.
QCoro::Task<> waitOn(OperationQueue::Place &place, bool &woken)
{
    co_await place.turn();
    woken = true;
}

} // namespace

class OperationQueueTest : public QObject
{
    Q_OBJECT

private slots:
    void servedOneAtATimeInTheOrderTheyCame()
    {
        OperationQueue queue;
        QStringList ran;
        operation(queue.join(Kind::Start), QStringLiteral("a"), 30ms, ran);
        operation(queue.join(Kind::Change), QStringLiteral("b"), 5ms, ran);
        operation(queue.join(Kind::Start), QStringLiteral("c"), 0ms, ran);
        QVERIFY(queue.busy());
        QTRY_COMPARE(ran.size(), 6);
        QCOMPARE(ran, QStringList({"a begins", "a ends", "b begins", "b ends", "c begins", "c ends"}));
        QVERIFY(!queue.busy());
    }

    // A holder that waits, then operations that end without waiting: each hands the turn on as
    // it ends, while the others are still waiting for theirs. Every one runs once, in order.
    void turnHandedOnByOperationsThatNeverWait()
    {
        OperationQueue queue;
        QStringList ran;
        for (int round = 0; round < 50; ++round) {
            ran.clear();
            operation(queue.join(Kind::Start), QStringLiteral("start"), 2ms, ran);
            for (const char *name : {"g1", "g2", "g3"})
                operation(queue.join(Kind::Change), QString::fromLatin1(name), 0ms, ran);
            while (queue.busy())
                QTest::qWait(1);
            QCoreApplication::processEvents(); // nothing more may arrive for anyone
            QCOMPARE(ran, QStringList({"start begins", "start ends", "g1 begins", "g1 ends", "g2 begins", "g2 ends", "g3 begins",
                                       "g3 ends"}));
        }
    }

    void aPlaceThatGoesLeavesTheLine()
    {
        OperationQueue queue;
        Place holder = queue.join(Kind::Start);
        Place gone = queue.join(Kind::Change);
        Place next = queue.join(Kind::Change);
        bool goneWoken = false;
        bool nextWoken = false;
        waitOn(*gone, goneWoken);
        waitOn(*next, nextWoken);
        gone.reset(); // its operation ended while waiting
        holder->release();
        holder->release(); // a second release hands nothing more on
        QTRY_VERIFY(nextWoken);
        QVERIFY(!goneWoken);

        // Served and about to be woken, then gone before the loop wakes it: nothing is woken, and
        // the turn goes on.
        Place served = queue.join(Kind::Change);
        Place after = queue.join(Kind::Change);
        bool servedWoken = false;
        waitOn(*served, servedWoken);
        next.reset();
        served.reset();
        QCoreApplication::processEvents();
        QVERIFY(!servedWoken);
        bool afterWoken = false;
        waitOn(*after, afterWoken);
        QVERIFY(afterWoken); // its turn was there already
        after.reset();
        QVERIFY(!queue.busy());
        holder.reset();
        QVERIFY(!queue.busy());
    }

    // Who asks, how many places each takes in turn, and how many each gets.
    void sharesOfTheLine_data()
    {
        QTest::addColumn<QList<uid_t>>("owners");
        QTest::addColumn<QList<int>>("asked");
        QTest::addColumn<QList<int>>("got");
        const int share = OperationQueue::kMaxWaitingPerMember;
        const int members = OperationQueue::kMaxWaiting - OperationQueue::kRootReserve;
        QTest::newRow("one member's flood, then another member")
            << QList<uid_t>{kMember, kOtherMember} << QList<int>{100, 1} << QList<int>{share, 1};
        QTest::newRow("members fill their part, root's reserve stays")
            << QList<uid_t>{1, 2, 3, 4, 0} << QList<int>{share, share, share, share, 100}
            << QList<int>{share, share, share, members - 3 * share, OperationQueue::kMaxWaiting - members};
        QTest::newRow("root alone") << QList<uid_t>{0} << QList<int>{100} << QList<int>{OperationQueue::kMaxWaiting};
    }

    void sharesOfTheLine()
    {
        QFETCH(QList<uid_t>, owners);
        QFETCH(QList<int>, asked);
        QFETCH(QList<int>, got);
        OperationQueue queue;
        std::vector<Place> places;
        for (qsizetype i = 0; i < owners.size(); ++i) {
            int granted = 0;
            for (int n = 0; n < asked[i]; ++n) {
                if (Place place = queue.join(Kind::Start, owners[i])) {
                    places.push_back(std::move(place));
                    ++granted;
                }
            }
            QCOMPARE(granted, got[i]);
        }
        // However full the line, a stop gets in, a member's too.
        QVERIFY(queue.join(Kind::Stop, kMember));
        QVERIFY(queue.join(Kind::Stop, 0));
    }

    // A stop goes ahead of everything waiting but earlier stops, and makes the waiting starts moot;
    // a start that comes after it waits behind it.
    void stopGoesAheadOfStartsItMakesMoot()
    {
        OperationQueue queue;
        QStringList ran;
        operation(queue.join(Kind::Change), QStringLiteral("rebuild"), 20ms, ran);
        operation(queue.join(Kind::Start, kMember), QStringLiteral("start1"), 0ms, ran);
        operation(queue.join(Kind::Change, kMember), QStringLiteral("guard"), 0ms, ran);
        operation(queue.join(Kind::Stop), QStringLiteral("stop1"), 5ms, ran);
        operation(queue.join(Kind::Start, kMember), QStringLiteral("start2"), 0ms, ran);
        operation(queue.join(Kind::Stop, kMember), QStringLiteral("stop2"), 0ms, ran);
        operation(queue.join(Kind::Start), QStringLiteral("start3"), 0ms, ran);
        QTRY_VERIFY(!queue.busy());
        QCOMPARE(ran, QStringList({"rebuild begins", "start1 moot", "start2 moot", "rebuild ends", "stop1 begins", "stop1 ends",
                                   "stop2 begins", "stop2 ends", "guard begins", "guard ends", "start3 begins", "start3 ends"}));
    }

    // A start that holds the turn while it resolves names (nothing made yet) gives it up to a stop
    // at once, and learns so when it looks again; one past that stretch is waited for.
    void stopTakesTheTurnOfAStartThatMayYield_data()
    {
        QTest::addColumn<bool>("yieldable");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("resolving") << true
                                   << QStringList({"start begins", "stop begins", "stop ends", "next begins", "next ends",
                                                   "start given up"});
        QTest::newRow("making the tunnel") << false
                                           << QStringList({"start begins", "start ends", "stop begins", "stop ends",
                                                           "next begins", "next ends"});
    }

    void stopTakesTheTurnOfAStartThatMayYield()
    {
        QFETCH(bool, yieldable);
        QFETCH(QStringList, expected);
        OperationQueue queue;
        QStringList ran;
        operation(queue.join(Kind::Start, kMember), QStringLiteral("start"), 50ms, ran, yieldable);
        QCOMPARE(ran, QStringList({"start begins"}));
        operation(queue.join(Kind::Stop), QStringLiteral("stop"), 0ms, ran);
        operation(queue.join(Kind::Start), QStringLiteral("next"), 0ms, ran);
        QTRY_VERIFY(!queue.busy());
        QTRY_COMPARE(ran, expected);
    }
};

QTEST_GUILESS_MAIN(OperationQueueTest)
#include "tst_operation_queue.moc"
