/*
 * Turns operations of the tunnel daemon into newline-terminated JSON requests over one local
 * socket and hands each result back as a TunnelReply from a coroutine. The public operations build
 * a body and pass it to call(), which has ensureConnected() supply a connection, writes the line
 * and sleeps until its answer, a disconnect or the deadline. Incoming bytes go through
 * readLines(), which files answers by id, emits stage events and remembers refusals;
 * dropConnection() retires a socket and bumps m_generation. Waiting calls share one wake signal,
 * so after each wake they recheck their own id and the generation they wrote on.
 */
#include "client/tunnel_daemon_client.h"

#include "service/protocol.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QPointer>

#include <optional>

#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorosignal.h>

using namespace std::chrono_literals;
namespace p = lumivane::tunneld::protocol;
using lumivane::tunneld::ErrorCode;

namespace {
// Bounds the wait for an answer only; call() starts the clock once the connection is up, so
// connecting can add up to two seconds.
constexpr auto kShortTimeout = 5s;
// Connections whose refusal is remembered for the calls that waited on them.
constexpr quint64 kRefusalsKept = 16;

// The remaining fields keep their defaults, so a failed reply also reads as stage Disconnected.
// Callers have to test ok() before they believe the stage.
TunnelReply failedReply(QString text, ErrorCode code)
{
    TunnelReply reply;
    reply.error = std::move(text);
    reply.code = code;
    return reply;
}

TunnelReply unreachable(QString text)
{
    return failedReply(std::move(text), ErrorCode::Unreachable);
}

// Gives nothing both when the field is absent or not a string and when stageFromName() does not
// know the name. A caller that must tell these apart checks for the key first, as call() does.
std::optional<lumivane::tunneld::TunnelStage> stageIn(const nlohmann::ordered_json &message)
{
    const auto stage = message.find("stage");
    if (stage == message.end() || !stage->is_string())
        return std::nullopt;
    return lumivane::tunneld::stageFromName(QString::fromStdString(stage->get<std::string>()));
}
} // namespace

TunnelDaemonClient::TunnelDaemonClient(QString socketPath, QObject *parent) : QObject(parent), m_socketPath(std::move(socketPath))
{}

TunnelDaemonClient::~TunnelDaemonClient() = default;

QString TunnelDaemonClient::defaultSocketPath()
{
    // A variable that is set but empty counts as unset, so the default path applies then too.
    const QString fromEnv = qEnvironmentVariable("LUMIVANE_TUNNELD_SOCKET");
    return fromEnv.isEmpty() ? QStringLiteral("/run/lumivane/tunneld.sock") : fromEnv;
}

namespace {
nlohmann::ordered_json request(const char *op)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["op"] = op;
    return object;
}
} // namespace

QCoro::Task<TunnelReply> TunnelDaemonClient::initialize(QString name)
{
    Json body = request(p::kOpInitialize);
    body["name"] = name.toStdString();
    co_return co_await call(std::move(body), kShortTimeout);
}

namespace {
void addGuard(nlohmann::ordered_json &body, const TunnelGuard &guard)
{
    body["killSwitch"] = guard.killSwitch.toStdString();
    body["allowLan"] = guard.allowLan;
}
} // namespace

QCoro::Task<TunnelReply> TunnelDaemonClient::start(QString serverAddress, QString config, QString providerId, TunnelGuard guard,
                                                   std::optional<QStringList> excludedApps)
{
    Json body = request(p::kOpStart);
    body["serverAddress"] = serverAddress.toStdString();
    body["config"] = config.toStdString();
    body["providerId"] = providerId.toStdString();
    addGuard(body, guard);
    // No list and an empty list are different requests: without a list the key is left out, while
    // an empty one is sent as [].
    if (excludedApps) {
        Json apps = Json::array();
        for (const QString &id : *excludedApps)
            apps.push_back(id.toStdString());
        body["excludedApps"] = apps;
    }
    co_return co_await call(std::move(body), m_longTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::setGuard(TunnelGuard guard)
{
    Json body = request(kOpSetGuard);
    addGuard(body, guard);
    // Replacing a rule set is one quick transaction.
    co_return co_await call(std::move(body), kShortTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::excludeProcess(qint64 pid)
{
    Json body = request(p::kOpExcludeProcess);
    body["pid"] = pid;
    co_return co_await call(std::move(body), kShortTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::setExcludedApps(QStringList desktopIds)
{
    Json body = request(p::kOpSetExcludedApps);
    Json apps = Json::array();
    for (const QString &id : desktopIds)
        apps.push_back(id.toStdString());
    body["apps"] = apps;
    co_return co_await call(std::move(body), kShortTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::exclusions()
{
    co_return co_await call(request(p::kOpExclusions), kShortTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::allowProvisioning(QString node, bool open)
{
    Json body = request(p::kOpAllowProvisioning);
    body["node"] = node.toStdString();
    body["open"] = open;
    // A name may be looked up first.
    co_return co_await call(std::move(body), kShortTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::portalWindow(bool open)
{
    Json body = request(p::kOpPortalWindow);
    body["open"] = open;
    // Opening takes the tunnel down first.
    co_return co_await call(std::move(body), m_longTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::checkNetwork(QString url)
{
    Json body = request(p::kOpCheckNetwork);
    if (!url.isEmpty())
        body["url"] = url.toStdString();
    // A lookup and one request, each bounded by the daemon to a few seconds.
    co_return co_await call(std::move(body), std::max<std::chrono::milliseconds>(m_longTimeout, std::chrono::seconds(15)));
}

QCoro::Task<TunnelReply> TunnelDaemonClient::stop()
{
    co_return co_await call(request(p::kOpStop), m_longTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::currentStage()
{
    co_return co_await call(request(p::kOpCurrentStage), kShortTimeout);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::subscribe()
{
    // The flag is set only after the daemon agreed, so a refused or timed-out subscription is not
    // renewed on later connections. Once set, ensureConnected() repeats the request on each new
    // connection.
    TunnelReply reply = co_await call(request(p::kOpSubscribe), kShortTimeout);
    if (reply.ok())
        m_subscribed = true;
    co_return reply;
}

// Looks up by generation rather than reading m_refusal, which belongs to the current connection
// and is cleared when the next one is opened.
std::optional<TunnelReply> TunnelDaemonClient::refusalOf(quint64 generation) const
{
    const auto refusal = m_refusals.constFind(generation);
    if (refusal == m_refusals.constEnd())
        return std::nullopt;
    return failedReply(QStringLiteral("the tunnel service at %1 refused the connection: %2").arg(m_socketPath, refusal->text),
                       refusal->code);
}

QCoro::Task<TunnelReply> TunnelDaemonClient::ensureConnected()
{
    // The first caller to find no socket opens it and takes this branch; calls that arrive while
    // it is still connecting skip it and wait on the same socket further down.
    if (!m_socket) {
        m_refusal.clear();
        m_closingAsIdle = false;
        m_socket = new QLocalSocket(this);
        connect(m_socket, &QLocalSocket::readyRead, this, &TunnelDaemonClient::readLines);
        connect(m_socket, &QLocalSocket::disconnected, this, &TunnelDaemonClient::dropConnection);
        // Taken before connecting, because dropConnection() increments the counter and files a
        // refusal under the old value. Read afterwards, it would point at the next connection.
        const quint64 generation = m_generation;
        m_socket->connectToServer(m_socketPath);
        // The wait below suspends this coroutine, and the socket may be dropped and deleted
        // meanwhile. The QPointer turns null in that case, where a plain pointer would dangle.
        QPointer<QLocalSocket> socket = m_socket;
        if (socket->state() == QLocalSocket::ConnectingState)
            co_await qCoro(socket.data()).waitForConnected(2s);
        if (!socket || socket->state() != QLocalSocket::ConnectedState) {
            const QString reason = socket ? socket->errorString() : QStringLiteral("connection closed");
            // The socket's folder is closed to users outside the daemon's group.
            const ErrorCode code =
                socket && socket->error() == QLocalSocket::SocketAccessError ? ErrorCode::NotPermitted : ErrorCode::Unreachable;
            // If the disconnected signal already retired this socket, m_socket is null or belongs
            // to a newer attempt, which must not be torn down here.
            if (socket == m_socket)
                dropConnection();
            // Turned away at once (a user outside the daemon's group): the daemon said why first.
            if (std::optional<TunnelReply> refused = refusalOf(generation))
                co_return *refused;
            co_return failedReply(
                QStringLiteral("cannot reach the tunnel service at %1: %2").arg(m_socketPath, reason), code);
        }
        // A daemon restart loses subscriptions; ask again without holding up this call.
        if (m_subscribed) {
            Json line = request(p::kOpSubscribe);
            // Draws from the same counter as ordinary calls, so the ids cannot clash. readLines()
            // recognises this id and handles the answer itself, since no coroutine waits for it.
            m_resubscribeId = m_nextId++;
            line["id"] = m_resubscribeId;
            m_pending.insert(m_resubscribeId);
            socket->write(p::encodeLine(line));
        }
        co_return TunnelReply{};
    }
    // Another call owns this connection attempt. Socket and generation are both captured before
    // the wait, so a failure is explained by this connection's refusal and not by a later one's.
    QPointer<QLocalSocket> socket = m_socket;
    const quint64 generation = m_generation;
    if (socket->state() == QLocalSocket::ConnectingState)
        co_await qCoro(socket.data()).waitForConnected(2s);
    if (!socket || socket->state() != QLocalSocket::ConnectedState) {
        if (std::optional<TunnelReply> refused = refusalOf(generation))
            co_return *refused;
        co_return unreachable(QStringLiteral("cannot reach the tunnel service at %1: connection failed").arg(m_socketPath));
    }
    co_return TunnelReply{};
}

QCoro::Task<TunnelReply> TunnelDaemonClient::call(Json request, std::chrono::milliseconds timeout)
{
    const qint64 id = m_nextId++;
    // Ordered JSON keeps insertion order, so the id leads the line and the operation's own fields
    // follow.
    Json line = Json::object();
    line["id"] = id;
    for (auto &[key, value] : request.items())
        line[key] = std::move(value);
    // Encoded once and kept, because a resend after an idle close must carry the same id that the
    // loop below is waiting for.
    const QByteArray encoded = p::encodeLine(line);

    if (TunnelReply connecting = co_await ensureConnected(); !connecting.ok())
        co_return connecting;
    const QDeadlineTimer deadline(timeout);
    quint64 generation = m_generation;
    bool resent = false;
    // Registered before the write, since readLines() discards answers whose id is not pending.
    // Each way out of the loop removes the id again, so an answer that comes after a timeout is
    // dropped instead of piling up in m_answers.
    m_pending.insert(id);
    m_socket->write(encoded);

    // The answer is looked for before the generation, so one that was read just ahead of a
    // disconnect still counts as the result.
    while (!m_answers.contains(id)) {
        // Suppose the call was written on generation 3 and the daemon announced an idle close:
        // m_idleClosedGeneration is then 3 and m_generation 4, so the line is sent again. This
        // happens once per call, and the original deadline keeps running.
        if (m_generation != generation && !resent && m_idleClosedGeneration == generation) {
            // Closed as idle just as this call went out: unread, so it goes again on a new connection.
            resent = true;
            if (TunnelReply connecting = co_await ensureConnected(); !connecting.ok()) {
                m_pending.remove(id);
                co_return connecting;
            }
            // The call now belongs to the new connection; with the old number kept, the next pass
            // would take it for closed and fail.
            generation = m_generation;
            m_socket->write(encoded);
            continue;
        }
        if (m_generation != generation) {
            m_pending.remove(id);
            QString error = QStringLiteral("the tunnel service at %1 closed the connection").arg(m_socketPath);
            // What the daemon said before closing that connection; a newer one may be open by now.
            const auto refusal = m_refusals.constFind(generation);
            if (refusal == m_refusals.constEnd())
                co_return unreachable(error);
            co_return failedReply(error + QStringLiteral(": ") + refusal->text, refusal->code);
        }
        if (deadline.hasExpired()) {
            m_pending.remove(id);
            co_return unreachable(QStringLiteral("the tunnel service at %1 did not answer in time").arg(m_socketPath));
        }
        // The wake is shared by all waiting calls and may be meant for another one, hence the
        // loop. Waiting for just the remaining time lets the deadline check run even if no signal
        // comes.
        co_await qCoro(&m_wakeup, &lumivane::detail::ClientWakeup::wake, std::chrono::milliseconds(deadline.remainingTime()));
    }
    m_pending.remove(id);
    const Json answer = m_answers.take(id);
    // An answer without "ok" is treated as a failure. For successes the keys present decide the
    // shape, tested in order: "available" for exclusions, "secondsLeft" for the portal window and
    // network check, then "stage"; with none of them it is a bare success.
    if (answer.value("ok", false)) {
        if (answer.contains("available")) {
            TunnelReply reply;
            TunnelReply::Exclusions exclusions;
            exclusions.available = answer.value("available", false);
            if (const auto reason = answer.find("reason"); reason != answer.end() && reason->is_string())
                exclusions.reason = QString::fromStdString(reason->get<std::string>());
            if (const auto apps = answer.find("apps"); apps != answer.end() && apps->is_array()) {
                for (const Json &id : *apps) {
                    if (id.is_string())
                        exclusions.apps << QString::fromStdString(id.get<std::string>());
                }
            }
            const auto count = [&answer](const char *key) {
                const auto found = answer.find(key);
                return found != answer.end() && found->is_number_integer() ? found->get<int>() : 0;
            };
            exclusions.scopes = count("scopes");
            exclusions.processes = count("processes");
            reply.exclusions = exclusions;
            co_return reply;
        }
        const auto number = [&answer](const char *key) {
            const auto found = answer.find(key);
            return found != answer.end() && found->is_number_integer() ? found->get<int>() : 0;
        };
        if (answer.contains("secondsLeft")) {
            TunnelReply reply;
            // A missing or non-integer value becomes 0 and a negative one is raised to it, so -3
            // is reported as 0, a closed window.
            reply.portalSecondsLeft = std::max(0, number("secondsLeft"));
            const auto reached = answer.find("reached");
            reply.probeReached = reached != answer.end() && reached->is_boolean() && reached->get<bool>();
            reply.probeStatus = number("status");
            const auto manager = answer.find("networkManager");
            if (manager != answer.end() && manager->is_string())
                reply.networkManager = QString::fromStdString(manager->get<std::string>()).left(20);
            co_return reply;
        }
        // Separates an answer that has no stage, which is fine for operations that report none,
        // from one whose stage cannot be understood, which ends as an Internal failure below.
        if (!answer.contains("stage"))
            co_return TunnelReply{};
        if (const auto stage = stageIn(answer)) {
            TunnelReply reply;
            reply.stage = *stage;
            const auto age = answer.find("handshakeAgeSeconds");
            if (age != answer.end() && age->is_number_integer())
                reply.handshakeAgeSeconds = age->get<qint64>();
            const auto dns = answer.find("dnsManager");
            if (dns != answer.end() && dns->is_string())
                reply.dnsManager = QString::fromStdString(dns->get<std::string>()).left(40);
            const auto through = answer.find("dnsThroughTunnel");
            reply.dnsThroughTunnel = through != answer.end() && through->is_boolean() && through->get<bool>();
            reply.portalSecondsLeft = std::max(0, number("portalSecondsLeft"));
            co_return reply;
        }
        co_return failedReply(
            QStringLiteral("the tunnel service answered an unknown stage"), ErrorCode::Internal);
    }
    const auto error = answer.find("error");
    const auto code = answer.find("code");
    co_return failedReply(error != answer.end() && error->is_string() ? QString::fromStdString(error->get<std::string>())
                                                                      : QStringLiteral("the tunnel service gave no reason"),
                          lumivane::tunneld::errorCodeFromName(code != answer.end() && code->is_string()
                                                                   ? QString::fromStdString(code->get<std::string>())
                                                                   : QString()));
}

void TunnelDaemonClient::readLines()
{
    if (!m_socket || !m_socket->isOpen())
        return;
    // A read may end in the middle of a line. The unfinished part stays in m_buffer until later
    // bytes bring its newline.
    m_buffer += m_socket->readAll();
    bool answered = false;
    for (qsizetype newline = m_buffer.indexOf('\n'); newline >= 0; newline = m_buffer.indexOf('\n')) {
        const QByteArray line = m_buffer.left(newline);
        m_buffer.remove(0, newline + 1);
        // With exceptions turned off, malformed text yields a discarded value, which is not an
        // object, so the check below skips that line and reading goes on.
        Json message = Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
        if (!message.is_object())
            continue;
        if (message.value("event", std::string()) == p::kEventClosing) {
            // Only noted here; dropConnection() ties it to a generation when the socket really
            // closes. Any reason other than "idle" clears the flag, and waiting calls then fail
            // instead of being resent.
            m_closingAsIdle = message.value("reason", std::string()) == "idle";
            continue;
        }
        if (message.value("event", std::string()) == "stage") {
            if (const auto stage = stageIn(message))
                emit stageChanged(*stage);
            continue;
        }
        const auto id = message.find("id");
        if (id != message.end() && id->is_number_integer()) {
            if (id->get<qint64>() == m_resubscribeId) {
                // The stage may have moved while we were away; tell the listener where it is now.
                m_pending.remove(m_resubscribeId);
                // Zero means no resubscription is outstanding. Real ids start at 1, so it matches
                // no request sent from here.
                m_resubscribeId = 0;
                if (const auto stage = stageIn(message))
                    emit stageChanged(*stage);
            } else if (m_pending.contains(id->get<qint64>())) {
                m_answers.insert(id->get<qint64>(), std::move(message));
                answered = true;
            }
        } else if (message.value("ok", true) == false && message.contains("error") && message["error"].is_string()) {
            // Said without an id: the daemon is refusing us as a whole (e.g. permission).
            m_refusal = QString::fromStdString(message["error"].get<std::string>());
            // Reached only when "ok" is explicitly false, as a line without it defaults to true.
            // The text is kept until the close, when dropConnection() files it for the calls
            // waiting on this connection.
            const auto code = message.find("code");
            m_refusalCode = lumivane::tunneld::errorCodeFromName(
                code != message.end() && code->is_string() ? QString::fromStdString(code->get<std::string>()) : QString());
        }
    }
    // Emitted after the loop, so several answers in one read cause a single wake with all of them
    // already stored.
    if (answered)
        emit m_wakeup.wake();
}

void TunnelDaemonClient::dropConnection()
{
    // Makes a repeated call harmless: a socket is retired once and bumps the generation once.
    if (!m_socket)
        return;
    // Has to come while m_socket is still set, as readLines() returns at once without it. It also
    // picks up last answers and the idle notice, which the steps below depend on.
    readLines(); // a refusal arrives just before the close
    // Cuts the signals first so that this socket cannot call back in here. Deletion is deferred
    // because this may be running inside one of the socket's own signals.
    m_socket->disconnect(this);
    m_socket->deleteLater();
    m_socket = nullptr;
    // Half a line from the old connection would otherwise be glued to the first line of the next
    // one and spoil it.
    m_buffer.clear();
    if (m_closingAsIdle)
        m_idleClosedGeneration = m_generation;
    m_closingAsIdle = false;
    if (!m_refusal.isEmpty())
        m_refusals.insert(m_generation, {m_refusal, m_refusalCode});
    // Dropping generation 20 removes entry 4 and leaves at most 5 to 20. Below 16 the unsigned
    // subtraction wraps to a huge number that matches no entry, so nothing is removed.
    m_refusals.remove(m_generation - kRefusalsKept); // only calls still waiting need them
    // Must precede the wake: calls compare this number with their own, and if it were unchanged
    // they would go back to sleep until their deadline.
    ++m_generation;
    emit m_wakeup.wake();
}
