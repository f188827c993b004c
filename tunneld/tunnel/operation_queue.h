#pragma once

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <optional>
#include <vector>

namespace lumivane::tunneld {

// Starts, stops, guard changes and rebuilds take turns in the order they arrive: each takes a
// ticket, waits until it is served, and holds the turn (a Turn) until it ends, however it ends.
// A flood of requests waits in line up to a cap; beyond it takeTicket() says no.
class OperationQueue : public QObject
{
    Q_OBJECT
public:
    static constexpr quint64 kMaxWaiting = 32;

    std::optional<quint64> takeTicket();
    // Returns once `ticket` is served (never when the queue goes first, at the daemon's end).
    QCoro::Task<> awaitTurn(quint64 ticket);
    // An operation holds the turn, or tickets are waiting for one.
    bool busy() const { return m_serving != m_nextTicket; }

    // Holds the turn for one operation and hands it on when that operation ends.
    class Turn
    {
    public:
        explicit Turn(OperationQueue &queue) : m_queue(&queue) {}
        ~Turn() { release(); }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        void release();

    private:
        QPointer<OperationQueue> m_queue;
    };

signals:
    void turnPassed();

private:
    struct Wakeup;
    void passTurn();

    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
    // Who waits for the next turn. Each is woken once per turn, through the event loop, and looks
    // at the ticket served itself: two turns passed before the loop runs wake a waiter once, not
    // twice (a second wake-up of a coroutine already gone would crash).
    std::vector<std::coroutine_handle<>> m_waiting;
};

} // namespace lumivane::tunneld
