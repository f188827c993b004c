#pragma once

// recovery/: noticing and repairing a tunnel that stopped carrying traffic. It owns the network
// watch (rtnetlink), the resume watch (logind and the clock), the tunnel's health judged from the
// device's counters, the routes to the endpoint, and this ladder of repairs with their budgets.
// It calls nothing of ours: the repairs themselves are RecoveryActions, which the tunnel manager
// implements (tunnel/recovery_actions.cpp).

#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <memory>

namespace lumivane::tunneld {

// What the ladder asks of the tunnel. The manager implements it over the real link and device.
// Every call may be cut short by its step's time budget or by a stop: the ladder then stops
// waiting for it and ignores what it brings, so an implementation must bound its own work and
// must not assume it is awaited to the end.
struct RecoveryActions
{
    // What proves the peer heard us: a handshake (seconds since the epoch, 0 before the first)
    // or bytes received over the tunnel.
    struct PeerLife
    {
        qint64 latestHandshake = 0;
        quint64 rxBytes = 0;
        // The device sends where its packets are refused (a peer that roamed past the guard):
        // what it hears then proves no path.
        bool sendsRefused = false;
    };

    virtual ~RecoveryActions() = default;

    // Is there a route (not through our tunnel) to the peer's endpoint?
    virtual QCoro::Task<bool> hasRouteToEndpoint() = 0;
    // Sets the peer's endpoint again, resolving a host name afresh; that also drops the source
    // address the device had cached for it (roaming). False when it could not.
    virtual QCoro::Task<bool> resetEndpoints() = 0;
    // Userspace implementation only: its socket is bound to an address that may be gone.
    virtual bool userspace() const = 0;
    virtual QCoro::Task<bool> rebindListenPort() = 0;
    // Sends a packet through the tunnel, so that the device handshakes if it needs to; best one
    // the peer answers (a fresh session alone does not make WireGuard handshake again).
    virtual QCoro::Task<> prodHandshake() = 0;
    // The device's counters for the peer, read now.
    virtual QCoro::Task<PeerLife> peerLife() = 0;
    // Takes our own entries down and brings them up again with the same configuration, its
    // endpoint names looked up afresh.
    virtual QCoro::Task<bool> rebuild() = 0;
    // Whether the tunnel's own link is there at all: without it only a rebuild can help.
    virtual bool tunnelPresent() const = 0;
};

// How long each step may take, and the pause between attempts. Tests shorten them.
struct LadderTimings
{
    std::chrono::milliseconds routeWait{30000};
    std::chrono::milliseconds endpointReset{5000};
    std::chrono::milliseconds rebind{3000};
    // Past WireGuard's rekey timeout (5 s): time for a handshake and one retry of it.
    std::chrono::milliseconds handshakeWait{7000};
    std::chrono::milliseconds rebuild{15000};
    // While waiting for a route or a handshake, how often to look again without being woken.
    std::chrono::milliseconds recheck{1000};
    std::chrono::milliseconds firstPause{1000};
    std::chrono::milliseconds longestPause{30000};
    // How long an outage may last before the ladder says it is a long one (it goes on climbing).
    std::chrono::milliseconds budget{120000};
};

// Brings a stalled tunnel back, cheapest step first, and the tunnel is rebuilt only when nothing
// else made the peer answer:
//   R1 wait for a route to the endpoint (woken by networkChanged())
//   R2 set the endpoint again
//   R3 rebind the listen port (userspace implementation)
//   R4 wait for the peer to answer, prodding it with a packet
//   R5 rebuild, then R4 once more
// A step that fails or runs out of time hands over to the next one; a tunnel whose link is gone
// (a rebuild that failed half-way, a wireguard-go that died) goes from R1 straight to R5. A failed
// attempt is followed by a pause of 1, 2, 4 … 30 s, cut short by a network change, then the next
// attempt from R1, for as long as nobody cancels; once the outage has lasted the budget,
// outlasted() says so, once a run. cancel() ends run() at once, whatever step it is in. One run at
// a time.
class RecoveryLadder : public QObject
{
    Q_OBJECT
public:
    enum class Step { RouteWait = 1, EndpointReset, Rebind, HandshakeWait, Rebuild };
    Q_ENUM(Step)
    enum class Outcome { Recovered, Cancelled };

    explicit RecoveryLadder(RecoveryActions &actions, LadderTimings timings = {}, QObject *parent = nullptr);
    ~RecoveryLadder() override; // cancels a run; destroy only after its run() has returned

    QCoro::Task<Outcome> run();
    bool isRunning() const { return m_run != nullptr; }

    // Pause after the given failed attempt (1 for the first).
    static std::chrono::milliseconds pauseAfter(int attempt, const LadderTimings &timings);
    // Log code of a step ("R2").
    static QString code(Step step);

public slots:
    void cancel();
    // Connect NetworkWatch::changed here: it wakes a wait for a route and ends a pause.
    void networkChanged();

signals:
    void stepStarted(lumivane::tunneld::RecoveryLadder::Step step, int attempt);
    void attemptFailed(int attempt, std::chrono::milliseconds pause);
    // The outage has lasted the budget; the ladder keeps trying.
    void outlasted();

private:
    struct Run;
    struct Nap;

    QCoro::Task<bool> attempt(std::shared_ptr<Run> run, int number);
    // R2 to R4 on the tunnel as it is, then rebuildAndWait() when the peer stays silent.
    QCoro::Task<bool> mendInPlace(std::shared_ptr<Run> run, int number, RecoveryActions::PeerLife before);
    // R5, then R4 on the new device.
    QCoro::Task<bool> rebuildAndWait(std::shared_ptr<Run> run, int number, RecoveryActions::PeerLife before);
    QCoro::Task<bool> waitForRoute(std::shared_ptr<Run> run);
    QCoro::Task<bool> waitForAnswer(std::shared_ptr<Run> run, RecoveryActions::PeerLife before);
    // Waits for `task` at most `budget`; empty when cut short by it or by a stop.
    template<typename T>
    QCoro::Task<std::optional<T>> within(std::shared_ptr<Run> run, QCoro::Task<T> task, std::chrono::milliseconds budget);
    // Sleeps until `budget` has passed, a stop, or (with `wakeOnNetwork`) a network change.
    QCoro::Task<> pause(std::shared_ptr<Run> run, std::chrono::milliseconds budget, bool wakeOnNetwork);
    void begin(Step step, int attempt);
    // Something a waiting step may care about happened: the waiting coroutine looks again, from
    // the event loop (never inside the caller of cancel() or networkChanged()).
    void poke();
    void wake();

    RecoveryActions &m_actions;
    LadderTimings m_timings;
    std::shared_ptr<Run> m_run;
    // The one coroutine of the run that waits, and the end of its wait.
    std::coroutine_handle<> m_waiting;
    QTimer m_napEnd;
    bool m_pokeQueued = false;
};

} // namespace lumivane::tunneld
