#include "tunnel/operation_queue.h"

#include <QMetaObject>

#include <utility>

namespace lumivane::tunneld {

std::optional<quint64> OperationQueue::takeTicket()
{
    if (m_nextTicket - m_serving >= kMaxWaiting)
        return std::nullopt;
    return m_nextTicket++;
}

struct OperationQueue::Wakeup
{
    OperationQueue *queue;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) { queue->m_waiting.push_back(waiting); }
    void await_resume() const noexcept {}
};

QCoro::Task<> OperationQueue::awaitTurn(quint64 ticket)
{
    while (m_serving != ticket)
        co_await Wakeup{this};
}

void OperationQueue::passTurn()
{
    ++m_serving;
    if (!m_waiting.empty()) {
        // Posted to the queue itself: gone with it, and one event for all those waiting now.
        QMetaObject::invokeMethod(
            this,
            [this] {
                for (const std::coroutine_handle<> waiting : std::exchange(m_waiting, {}))
                    waiting.resume();
            },
            Qt::QueuedConnection);
    }
    emit turnPassed();
}

void OperationQueue::Turn::release()
{
    if (m_queue)
        m_queue->passTurn();
    m_queue = nullptr;
}

} // namespace lumivane::tunneld
