/*
 * Retries the repair of a silent tunnel as a chain of coroutines on the event loop: run() loops
 * over attempts, and each attempt walks the steps and reports true once the peer has answered.
 * Waiting goes through within() or pause(), which sleep in a Nap until its timer fires or poke()
 * wakes it, and then test their own conditions again. The Run object carries the stop flag and the
 * count of network changes to the coroutines. cancel() only sets that flag, so code resumed after
 * a co_await must look at it before it acts further.
 */
#include "recovery/recovery_ladder.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPointer>

#include <algorithm>

namespace lumivane::tunneld {

Q_LOGGING_CATEGORY(lcRecovery, "lumivane.tunneld.recovery")

using std::chrono::milliseconds;

// Attempts 1 to 3 log their steps at info level; from attempt 4 on begin() logs them at debug
// level.
constexpr int kToldAttempts = 3;

// Held by shared_ptr, so a coroutine that still has a copy can read it after m_run has been reset.
struct RecoveryLadder::Run
{
    bool cancelled = false;
    // A count rather than a flag: a wait compares it with its own snapshot, so nobody has to clear
    // it and one reader cannot hide a change from another.
    quint64 networkChanges = 0;
};

// Suspends until poked or until `length` has passed. Waking early or late is harmless: every wait
// looks at what it waits for again.
struct RecoveryLadder::Nap
{
    // The ladder stores a single handle, so at most one coroutine may nap at a time; a second one
    // would overwrite the first, which would then never be resumed.
    RecoveryLadder *ladder;
    milliseconds length;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        ladder->m_waiting = waiting;
        ladder->m_napEnd.start(length);
    }
    void await_resume() const noexcept {}
};

namespace {

// A deadline that never expires reports -1 as its remaining time; the clamp keeps negative lengths
// away from the nap timer.
milliseconds left(const QDeadlineTimer &deadline)
{
    return milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

const char *what(RecoveryLadder::Step step)
{
    switch (step) {
    case RecoveryLadder::Step::RouteWait:
        return "waiting for a route to the endpoint";
    case RecoveryLadder::Step::EndpointReset:
        return "endpoint reset";
    case RecoveryLadder::Step::Rebind:
        return "listen port rebind";
    case RecoveryLadder::Step::HandshakeWait:
        return "waiting for a handshake";
    case RecoveryLadder::Step::Rebuild:
        return "rebuilding the tunnel";
    }
    return "";
}

// Gives the prod a value to return, because within() wraps its result in std::optional, which
// cannot hold void.
QCoro::Task<bool> prodded(RecoveryActions &actions)
{
    co_await actions.prodHandshake();
    co_return true;
}

} // namespace

RecoveryLadder::RecoveryLadder(RecoveryActions &actions, LadderTimings timings, QObject *parent)
    : QObject(parent), m_actions(actions), m_timings(timings)
{
    m_napEnd.setSingleShot(true);
    connect(&m_napEnd, &QTimer::timeout, this, &RecoveryLadder::wake);
}

// Does nothing when no coroutine naps: the waiting loops test their conditions before they
// suspend, so a change made in the meantime is seen there. Several pokes before the event loop
// runs collapse into one wake-up.
void RecoveryLadder::poke()
{
    if (!m_waiting || m_pokeQueued)
        return;
    m_pokeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pokeQueued = false;
            wake();
        },
        Qt::QueuedConnection);
}

// The order matters. Stopping the timer keeps an old timeout from ending the next nap, and
// m_waiting is emptied before resume() because the resumed coroutine may nap again and store a new
// handle before resume() returns.
void RecoveryLadder::wake()
{
    m_napEnd.stop();
    if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, {}))
        waiting.resume();
}

RecoveryLadder::~RecoveryLadder()
{
    // The wake-up queued here is dropped together with this object, so a coroutine still napping
    // would not be resumed; that is why run() must have returned before.
    cancel();
}

QString RecoveryLadder::code(Step step)
{
    // Uses the enum's numbers, which start at 1, so reordering Step changes the codes in the log.
    return QStringLiteral("R%1").arg(int(step));
}

// Doubles from firstPause and caps the result: with the default timings attempt 3 gives 4 s, and
// attempt 6 reaches 32 s and returns 30 s. The loop ends once the cap is reached, so a high
// attempt number cannot overflow the pause.
milliseconds RecoveryLadder::pauseAfter(int attempt, const LadderTimings &timings)
{
    milliseconds pause = timings.firstPause;
    for (int i = 1; i < attempt && pause < timings.longestPause; ++i)
        pause *= 2;
    return std::min(pause, timings.longestPause);
}

void RecoveryLadder::cancel()
{
    if (!m_run || m_run->cancelled)
        return;
    m_run->cancelled = true;
    poke();
}

// Counts the change even when nobody naps, so that waitForRoute() can notice one that came while
// it was asking.
void RecoveryLadder::networkChanged()
{
    if (!m_run)
        return;
    ++m_run->networkChanges;
    poke();
}

void RecoveryLadder::begin(Step step, int attempt)
{
    const QString line = QStringLiteral("recovery: %1 %2 (attempt %3)").arg(code(step), QLatin1String(what(step))).arg(attempt);
    // A long outage repeats the same steps: the first attempts tell the story, the rest only
    // their failures (one line each).
    if (attempt <= kToldAttempts)
        qCInfo(lcRecovery).noquote() << line;
    else
        qCDebug(lcRecovery).noquote() << line;
    emit stepStarted(step, attempt);
}

QCoro::Task<RecoveryLadder::Outcome> RecoveryLadder::run()
{
    // A second call is turned away without disturbing the run in progress.
    if (m_run) {
        qCWarning(lcRecovery) << "recovery: already running";
        co_return Outcome::Cancelled;
    }
    auto run = std::make_shared<Run>();
    m_run = run;
    const QDeadlineTimer budget(m_timings.budget);
    bool told = false;
    for (int number = 1; !run->cancelled; ++number) {
        const bool recovered = co_await attempt(run, number);
        // Looked at before the result: an attempt that succeeds while a stop is asked for still
        // ends as Cancelled.
        if (run->cancelled)
            break;
        if (recovered) {
            qCInfo(lcRecovery).noquote() << QStringLiteral("recovery: the peer answers again (attempt %1)").arg(number);
            // Cleared before returning, so that isRunning() is already false when the awaiting
            // caller goes on.
            m_run.reset();
            co_return Outcome::Recovered;
        }
        const milliseconds wait = pauseAfter(number, m_timings);
        qCInfo(lcRecovery).noquote()
            << QStringLiteral("recovery: attempt %1 failed; next in %2 ms").arg(number).arg(wait.count());
        emit attemptFailed(number, wait);
        // Looked at only after a failed attempt, so outlasted() comes with the first failure past
        // the budget, not at the very moment it runs out.
        if (!told && budget.hasExpired()) {
            told = true;
            qCWarning(lcRecovery).noquote() << QStringLiteral("recovery: no answer for %1 s; still trying")
                                                   .arg(std::chrono::duration_cast<std::chrono::seconds>(m_timings.budget).count());
            emit outlasted();
            // A slot connected to outlasted() may have called cancel().
            if (run->cancelled)
                break;
        }
        // A network change ends this pause early but does not reset the attempt number, so later
        // pauses keep growing.
        co_await pause(run, wait, true);
    }
    qCInfo(lcRecovery) << "recovery: stopped";
    if (m_run == run)
        m_run.reset();
    co_return Outcome::Cancelled;
}

QCoro::Task<bool> RecoveryLadder::attempt(std::shared_ptr<Run> run, int number)
{
    // What the peer had sent before this attempt: anything beyond it proves the path.
    auto reading = m_actions.peerLife();
    const std::optional<RecoveryActions::PeerLife> before = co_await within(run, std::move(reading), m_timings.recheck);
    // Without a first reading there is nothing to compare an answer with, so the attempt fails
    // before any step begins.
    if (!before || run->cancelled)
        co_return false;

    begin(Step::RouteWait, number);
    const bool routed = co_await waitForRoute(run);
    if (run->cancelled)
        co_return false;
    // Routes the kernel cannot tell (a name that no longer resolves, a route that comes back
    // without an event) are no reason to stop here: the later steps find out for themselves.
    if (!routed)
        qCInfo(lcRecovery) << "recovery: R1 did not succeed";

    const RecoveryActions::PeerLife life = *before;
    bool answered = false;
    // Asked after the route wait, since the link may have vanished during it.
    if (m_actions.tunnelPresent()) {
        auto mending = mendInPlace(run, number, life);
        answered = co_await std::move(mending);
    } else {
        auto rebuilding = rebuildAndWait(run, number, life);
        answered = co_await std::move(rebuilding);
    }
    co_return answered;
}

QCoro::Task<bool> RecoveryLadder::mendInPlace(std::shared_ptr<Run> run, int number, RecoveryActions::PeerLife before)
{
    // A failed reset or rebind still leaves the peer a chance to answer: go on to the wait.
    begin(Step::EndpointReset, number);
    auto resetting = m_actions.resetEndpoints();
    const std::optional<bool> reset = co_await within(run, std::move(resetting), m_timings.endpointReset);
    if (run->cancelled)
        co_return false;
    // An empty result (timed out or threw) counts the same as a plain false.
    if (!reset.value_or(false))
        qCInfo(lcRecovery) << "recovery: R2 did not succeed";

    if (m_actions.userspace()) {
        begin(Step::Rebind, number);
        auto rebinding = m_actions.rebindListenPort();
        const std::optional<bool> rebound = co_await within(run, std::move(rebinding), m_timings.rebind);
        if (run->cancelled)
            co_return false;
        if (!rebound.value_or(false))
            qCInfo(lcRecovery) << "recovery: R3 did not succeed";
    }

    begin(Step::HandshakeWait, number);
    // Compares with the reading from before the reset, so an answer that arrived during the reset
    // or rebind counts too.
    if (co_await waitForAnswer(run, before))
        co_return true;
    if (run->cancelled)
        co_return false;
    auto rebuilding = rebuildAndWait(run, number, before);
    const bool answered = co_await std::move(rebuilding);
    co_return answered;
}

QCoro::Task<bool> RecoveryLadder::rebuildAndWait(std::shared_ptr<Run> run, int number, RecoveryActions::PeerLife before)
{
    begin(Step::Rebuild, number);
    auto rebuilding = m_actions.rebuild();
    const std::optional<bool> rebuilt = co_await within(run, std::move(rebuilding), m_timings.rebuild);
    if (run->cancelled)
        co_return false;
    if (!rebuilt.value_or(false)) {
        qCInfo(lcRecovery) << "recovery: R5 did not succeed";
        co_return false;
    }
    auto rereading = m_actions.peerLife();
    std::optional<RecoveryActions::PeerLife> fresh = co_await within(run, std::move(rereading), m_timings.recheck);
    if (!fresh || run->cancelled)
        co_return false;
    // A new device counts from zero, and whatever it has heard already is an answer.
    if (fresh->rxBytes < before.rxBytes)
        fresh = RecoveryActions::PeerLife{};
    begin(Step::HandshakeWait, number);
    co_return co_await waitForAnswer(run, *fresh);
}

QCoro::Task<bool> RecoveryLadder::waitForRoute(std::shared_ptr<Run> run)
{
    const QDeadlineTimer deadline(m_timings.routeWait);
    while (!run->cancelled) {
        // Taken before asking, so a change during the question makes the loop ask again without
        // pausing.
        const quint64 seen = run->networkChanges;
        auto asking = m_actions.hasRouteToEndpoint();
        const std::optional<bool> routed = co_await within(run, std::move(asking), left(deadline));
        if (routed.value_or(false))
            co_return !run->cancelled;
        if (deadline.hasExpired() || run->cancelled)
            break;
        // A change that came while asking is looked at straight away.
        if (run->networkChanges == seen)
            co_await pause(run, std::min(m_timings.recheck, left(deadline)), true);
    }
    co_return false;
}

QCoro::Task<bool> RecoveryLadder::waitForAnswer(std::shared_ptr<Run> run, RecoveryActions::PeerLife before)
{
    const QDeadlineTimer deadline(m_timings.handshakeWait);
    while (!run->cancelled) {
        // One packet each round: WireGuard itself paces its handshake attempts.
        auto prodding = prodded(m_actions);
        // The result is ignored: a prod that fails or takes too long says nothing about the peer,
        // and the counters read next decide.
        co_await within(run, std::move(prodding), std::min(m_timings.recheck, left(deadline)));
        if (run->cancelled)
            break;
        auto reading = m_actions.peerLife();
        const std::optional<RecoveryActions::PeerLife> now = co_await within(run, std::move(reading), left(deadline));
        if (now && !now->sendsRefused && (now->latestHandshake > before.latestHandshake || now->rxBytes > before.rxBytes))
            co_return !run->cancelled;
        // Tested after the reading, so the counters get a last look even when time ran out during
        // the prod.
        if (deadline.hasExpired() || run->cancelled)
            break;
        // A network change does not shorten this pause; it may wake the nap, but pause() then
        // sleeps for what is left.
        co_await pause(run, std::min(m_timings.recheck, left(deadline)), false);
    }
    co_return false;
}

QCoro::Task<> RecoveryLadder::pause(std::shared_ptr<Run> run, milliseconds budget, bool wakeOnNetwork)
{
    const QDeadlineTimer deadline(budget);
    const quint64 seen = run->networkChanges;
    while (!run->cancelled && !(wakeOnNetwork && run->networkChanges != seen) && !deadline.hasExpired())
        co_await Nap{this, left(deadline)};
}

// Races the task against the deadline and a stop. The task is not aborted when the wait ends
// first, so box is shared and lives until both sides have let go of it.
template<typename T>
QCoro::Task<std::optional<T>> RecoveryLadder::within(std::shared_ptr<Run> run, QCoro::Task<T> task, milliseconds budget)
{
    struct Box
    {
        bool done = false;
        std::optional<T> value;
    };
    auto box = std::make_shared<Box>();
    // Runs on by itself when the wait below gives up; it then fills a box nobody reads.
    auto settle = [](QCoro::Task<T> task, std::shared_ptr<Box> box, QPointer<RecoveryLadder> ladder) -> QCoro::Task<> {
        // An exception is logged and leaves the value empty, so callers see it as a step that
        // brought no result.
        try {
            box->value = co_await task;
        } catch (const std::exception &error) {
            qCWarning(lcRecovery) << "recovery: a step failed:" << error.what();
        } catch (...) {
            qCWarning(lcRecovery) << "recovery: a step failed";
        }
        // Set before the poke, because the woken loop looks at it to decide whether to go on
        // sleeping.
        box->done = true;
        if (ladder)
            ladder->poke();
    };
    // Runs until its first suspension; a task that is already finished fills the box here and the
    // loop below never naps.
    settle(std::move(task), box, this);
    const QDeadlineTimer deadline(budget);
    while (!box->done && !run->cancelled && !deadline.hasExpired())
        co_await Nap{this, left(deadline)};
    // Tests the box and not the deadline, so a result that arrived just as time ran out is still
    // used.
    if (!box->done || run->cancelled)
        co_return std::nullopt;
    co_return box->value;
}

} // namespace lumivane::tunneld
