#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <list>
#include <memory>

#include <sys/types.h>

namespace lumivane::tunneld {

// Starts, stops, guard changes and rebuilds take turns: each joins the line with a Place, waits
// until it is served, and holds the turn until its Place goes, however its operation ends.
//
// A Place is the one thing that waits: it is resumed once (through the event loop, never inside
// the operation that handed the turn on), and leaves the line when its coroutine's frame ends, so
// nothing can wake a frame that is gone.
//
// A stop is always let in. It goes ahead of everything waiting except earlier stops, and makes
// every waiting start moot (those are woken at once, unserved); so does it a start that holds the
// turn inside a yieldable stretch (resolving names, nothing made yet), whose turn it takes over.
// Others wait up to a cap: each member of the group (any uid but root's) a share, all members
// together less than the whole, so root and the daemon itself always find room.
class OperationQueue : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Start, Stop, Change }; // Change: a guard change or a rebuild
    static constexpr int kMaxWaiting = 32;
    static constexpr int kMaxWaitingPerMember = 8;
    static constexpr int kRootReserve = 8;

    class Place;
    // Nothing when the line is full for `owner`; a stop always gets its place.
    std::unique_ptr<Place> join(Kind kind, uid_t owner = 0);
    // An operation holds the turn, or places are waiting for one.
    bool busy() const { return m_holder != nullptr || !m_line.empty(); }

    class Place
    {
    public:
        ~Place();
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;

        // co_await place->turn(): true once served, false when made moot by a stop (or the queue
        // is gone). Returns at once when the turn is already here.
        auto turn()
        {
            struct Awaiter
            {
                Place &place;
                bool await_ready() const noexcept { return !place.m_queue || place.m_state != State::Waiting; }
                void await_suspend(std::coroutine_handle<> waiting) noexcept { place.m_waiting = waiting; }
                bool await_resume() const noexcept { return place.m_state == State::Serving; }
            };
            return Awaiter{*this};
        }
        // A stop that came since took this operation's place or turn: it must touch nothing more.
        bool moot() const { return m_state == State::Moot; }
        // While set, a stop may take the turn over from this (start) operation.
        void setYieldable(bool yieldable) { m_yieldable = yieldable; }
        // Hands the turn on before the Place goes.
        void release();

    private:
        friend class OperationQueue;
        enum class State { Waiting, Serving, Moot, Done };
        Place(OperationQueue &queue, Kind kind, uid_t owner, quint64 id) : m_queue(&queue), m_kind(kind), m_owner(owner), m_id(id) {}

        QPointer<OperationQueue> m_queue;
        Kind m_kind;
        uid_t m_owner;
        quint64 m_id;
        State m_state = State::Waiting;
        bool m_yieldable = false;
        std::coroutine_handle<> m_waiting;
    };

private:
    int waiting(bool membersOnly, uid_t owner = 0, bool onlyOwner = false) const;
    void serveNext();
    void wake(Place *place);
    void resume(quint64 id);
    void leave(Place *place);

    QHash<quint64, Place *> m_places; // every place there is, waiting, served or moot
    std::list<Place *> m_line;        // waiting, in the order they are served
    Place *m_holder = nullptr;
    quint64 m_nextId = 0;
};

} // namespace lumivane::tunneld
