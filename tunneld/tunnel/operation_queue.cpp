#include "tunnel/operation_queue.h"

#include <qcoro/qcorosignal.h>

namespace lumivane::tunneld {

std::optional<quint64> OperationQueue::takeTicket()
{
    if (m_nextTicket - m_serving >= kMaxWaiting)
        return std::nullopt;
    return m_nextTicket++;
}

QCoro::Task<> OperationQueue::awaitTurn(quint64 ticket)
{
    QPointer<OperationQueue> self(this);
    while (self && m_serving != ticket)
        co_await qCoro(this, &OperationQueue::turnPassed);
}

void OperationQueue::passTurn()
{
    ++m_serving;
    emit turnPassed();
}

void OperationQueue::Turn::release()
{
    if (m_queue)
        m_queue->passTurn();
    m_queue = nullptr;
}

} // namespace lumivane::tunneld
