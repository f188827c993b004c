#include "tunnel/operation_queue.h"

#include <algorithm>
#include <utility>

namespace lumivane::tunneld {

std::unique_ptr<OperationQueue::Place> OperationQueue::join(Kind kind, uid_t owner)
{
    if (kind != Kind::Stop) {
        if (waiting(false) >= kMaxWaiting)
            return nullptr;
        if (owner != 0 &&
            (waiting(true) >= kMaxWaiting - kRootReserve || waiting(true, owner, true) >= kMaxWaitingPerMember))
            return nullptr;
    }
    std::unique_ptr<Place> place(new Place(*this, kind, owner, m_nextId++));
    m_places.insert(place->m_id, place.get());
    if (kind != Kind::Stop) {
        m_line.push_back(place.get());
    } else {
        // The starts waiting are for a tunnel the user no longer wants.
        for (auto it = m_line.begin(); it != m_line.end();) {
            Place *start = *it;
            if (start->m_kind != Kind::Start) {
                ++it;
                continue;
            }
            it = m_line.erase(it);
            start->m_state = Place::State::Moot;
            wake(start);
        }
        const auto firstOther = std::find_if(m_line.begin(), m_line.end(), [](const Place *p) { return p->m_kind != Kind::Stop; });
        m_line.insert(firstOther, place.get());
        if (m_holder && m_holder->m_kind == Kind::Start && m_holder->m_yieldable) {
            // It has made nothing yet and finds out it is moot as soon as it looks again.
            m_holder->m_state = Place::State::Moot;
            m_holder = nullptr;
        }
    }
    serveNext();
    return place;
}

int OperationQueue::waiting(bool membersOnly, uid_t owner, bool onlyOwner) const
{
    const auto counts = [&](const Place *place) {
        return (!membersOnly || place->m_owner != 0) && (!onlyOwner || place->m_owner == owner);
    };
    return int(std::count_if(m_line.begin(), m_line.end(), counts)) + (m_holder && counts(m_holder) ? 1 : 0);
}

void OperationQueue::serveNext()
{
    if (m_holder || m_line.empty())
        return;
    m_holder = m_line.front();
    m_line.pop_front();
    m_holder->m_state = Place::State::Serving;
    wake(m_holder);
}

void OperationQueue::wake(Place *place)
{
    // A place not waiting yet sees its new state when it does; one that waits is resumed from the
    // loop, by id: should its frame end first, there is nothing left to resume.
    if (place->m_waiting)
        QMetaObject::invokeMethod(this, [this, id = place->m_id] { resume(id); }, Qt::QueuedConnection);
}

void OperationQueue::resume(quint64 id)
{
    Place *place = m_places.value(id);
    if (!place || !place->m_waiting || place->m_state == Place::State::Waiting)
        return;
    std::exchange(place->m_waiting, {}).resume();
}

void OperationQueue::leave(Place *place)
{
    m_places.remove(place->m_id);
    m_line.remove(place);
    if (m_holder == place) {
        m_holder = nullptr;
        serveNext();
    }
}

OperationQueue::Place::~Place()
{
    if (m_queue)
        m_queue->leave(this);
}

void OperationQueue::Place::release()
{
    if (!m_queue || m_queue->m_holder != this)
        return;
    m_state = State::Done;
    m_queue->m_holder = nullptr;
    m_queue->serveNext();
}

} // namespace lumivane::tunneld
