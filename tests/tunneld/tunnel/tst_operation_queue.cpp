#include "tunnel/operation_queue.h"

#include <QTest>

#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace lumivane::tunneld;
using namespace std::chrono_literals;

class OperationQueueTest : public QObject
{
    Q_OBJECT

private:
    // One operation: waits for its turn, holds it for `hold` (a step that suspends) or not at all,
    // and notes when it ran.
    QCoro::Task<> operation(OperationQueue &queue, quint64 ticket, QString name, std::chrono::milliseconds hold, QStringList &ran)
    {
        co_await queue.awaitTurn(ticket);
        OperationQueue::Turn turn(queue);
        ran.append(name + QStringLiteral(" begins"));
        if (hold > 0ms)
            co_await QCoro::sleepFor(hold);
        ran.append(name + QStringLiteral(" ends"));
    }

private slots:
    void servedOneAtATimeInTheOrderTheyCame()
    {
        OperationQueue queue;
        QStringList ran;
        // Issued out of order of their lengths: the long first one must still end before the next begins.
        const quint64 a = *queue.takeTicket(), b = *queue.takeTicket(), c = *queue.takeTicket();
        operation(queue, c, QStringLiteral("c"), 0ms, ran);
        operation(queue, b, QStringLiteral("b"), 5ms, ran);
        operation(queue, a, QStringLiteral("a"), 30ms, ran);
        QTRY_COMPARE(ran.size(), 6);
        QCOMPARE(ran, QStringList({"a begins", "a ends", "b begins", "b ends", "c begins", "c ends"}));
        QVERIFY(!queue.busy());
    }

    void aTurnEndsWithItsOperationHoweverItEnds()
    {
        OperationQueue queue;
        const quint64 first = *queue.takeTicket();
        {
            OperationQueue::Turn turn(queue); // an operation that returns early, without releasing by hand
            QCOMPARE(first, quint64(0));
        }
        const quint64 second = *queue.takeTicket();
        bool served = false;
        auto waiter = [&]() -> QCoro::Task<> {
            co_await queue.awaitTurn(second);
            served = true;
            OperationQueue::Turn turn(queue);
            turn.release();
            turn.release(); // a second release passes nothing more
        };
        waiter();
        QVERIFY(served);
        QVERIFY(!queue.busy());
        QCOMPARE(*queue.takeTicket(), quint64(2));
    }

    void aFloodWaitsUpToTheCap()
    {
        OperationQueue queue;
        QList<quint64> tickets;
        while (const std::optional<quint64> ticket = queue.takeTicket())
            tickets.append(*ticket);
        QCOMPARE(tickets.size(), qsizetype(OperationQueue::kMaxWaiting));
        { OperationQueue::Turn served(queue); }
        QVERIFY(queue.takeTicket().has_value());
        QVERIFY(!queue.takeTicket().has_value());
    }
};

QTEST_GUILESS_MAIN(OperationQueueTest)
#include "tst_operation_queue.moc"
