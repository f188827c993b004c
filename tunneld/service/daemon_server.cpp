/*
 * Serves the tunnel over a Unix socket, with one request per line in and one JSON answer per line
 * out. listen() prepares the directory and the socket, and accept() turns a permitted connection
 * into a Client record in m_clients. From there readFrom() cuts the bytes into lines, handle()
 * runs one coroutine per line, answerTo() turns the line into TunnelManager calls, and send()
 * writes the result. Stage changes take a second path, from the manager through broadcast() to
 * subscribed clients. A Client is freed as soon as its socket disconnects, so code that resumes
 * after a co_await looks it up again by socket instead of keeping the pointer.
 */
#include "service/daemon_server.h"

#include "tunnel/tunnel_config.h"
#include "tunnel/tunnel_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// main() switches debug lines off unless --verbose is given, so the qCDebug lines below stay out
// of a normal run.
Q_LOGGING_CATEGORY(lcServer, "lumivane.tunneld.server")

namespace lumivane::tunneld {

namespace p = protocol;

namespace {
// A client has a few answers and stage events in flight at most; a peer that lets this much pile
// up is not reading, and keeping its answers would let it grow the daemon without bound.
constexpr qint64 kMaxUnsentBytes = 256 * 1024;
// How often one user's refused connections are written to the journal at most.
constexpr qint64 kRefusalLogIntervalMs = 60 * 1000;

// Directories others rely on keep their owner and mode: the socket needs one of its own.
bool isSharedDirectory(const QString &canonicalPath)
{
    // The comparison is by exact path, so a directory below one of these passes: /run/lumivane is
    // accepted while /run itself is not.
    static const QStringList shared = {"/",    "/run", "/var/run", "/run/user", "/tmp",  "/var/tmp", "/dev", "/dev/shm",
                                       "/var", "/etc", "/usr",     "/home",     "/root", "/srv",     "/opt", "/var/lib"};
    return shared.contains(canonicalPath);
}

// Shared by the two places in readFrom() that meet an oversized line: one still without its
// newline, and one that arrived whole.
DaemonError tooLarge()
{
    return {ErrorCode::Refused, QStringLiteral("request too large (limit %1 bytes)").arg(p::kMaxLineBytes)};
}
} // namespace

// The manager is borrowed, not owned, and must outlive the server; main() gets this by
// constructing it first. The clock has to run before the first refusal, because logRefusal()
// measures its intervals on it.
DaemonServer::DaemonServer(ServerOptions options, TunnelManager *manager, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_manager(manager), m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &DaemonServer::accept);
    connect(m_manager, &TunnelManager::stageChanged, this, &DaemonServer::broadcast);
    m_clock.start();
}

// Frees the Client records alone. The sockets are children of the QLocalServer, which is a child
// of this object, so Qt deletes them afterwards, and their idle timers with them.
DaemonServer::~DaemonServer()
{
    m_server->close();
    qDeleteAll(m_clients);
}

// The order matters: the group is resolved before a connection can arrive, because identify()
// compares peers with m_gid, and the directory is closed to others before the socket appears in
// it. An early return leaves the server not listening, except when the last step, setting owner
// and mode of the socket itself, fails.
QString DaemonServer::listen()
{
    const group *entry = getgrnam(m_options.groupName.toLocal8Bit().constData());
    if (!entry)
        return QStringLiteral("group %1 does not exist (create it with tunneld/install.sh or pass --group)")
            .arg(m_options.groupName);
    // Copied at once, since getgrnam() returns a static buffer that a later lookup may overwrite.
    // The group is looked up this once, so a changed group ID takes effect at the next start.
    m_gid = entry->gr_gid;

    const QString directory = QFileInfo(m_options.socketPath).absolutePath();
    if (!QFileInfo::exists(directory) && !QDir().mkpath(directory))
        return QStringLiteral("cannot create %1").arg(directory);
    // Comes after mkpath(), because the canonical path of a missing directory is empty, and before
    // the fchown() and fchmod() below, which would otherwise close a directory such as /tmp to
    // other users. The canonical form also catches links: where /var/run points to /run, both are
    // recognised.
    if (isSharedDirectory(QFileInfo(directory).canonicalFilePath()))
        return QStringLiteral("refusing to listen in %1: the socket needs a directory of its own, such as /run/lumivane")
            .arg(directory);
    // Whoever made the directory (a unit file, a script, an earlier run), it is set anew: group
    // members may reach the socket, nobody else may even look inside. Through a descriptor
    // opened without following links, so a link swapped in cannot redirect the change.
    const int dirFd = open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return QStringLiteral("cannot open %1 as a directory").arg(directory);
    const bool owned = fchown(dirFd, geteuid(), m_gid) == 0 && fchmod(dirFd, 0750) == 0;
    close(dirFd);
    if (!owned)
        return QStringLiteral("cannot set owner and mode of %1").arg(directory);

    // A socket file left by a daemon that died would make the bind fail, yet removing the file of
    // a living one would cut it off from new clients. So a connection is tried first: an answer
    // within 200 ms means another daemon is there, and without one the file is removed.
    QLocalSocket probe;
    probe.connectToServer(m_options.socketPath);
    if (probe.waitForConnected(200))
        return QStringLiteral("another daemon is already listening on %1").arg(m_options.socketPath);
    QLocalServer::removeServer(m_options.socketPath);

    // Binding creates the file with 0777 less the umask, and 0777 without 0117 is 0660. The umask
    // belongs to the whole process, so it is put back right after, whether or not listening
    // worked.
    const mode_t previous = umask(0117); // the socket is born 0660, no window with wider access
    const bool listening = m_server->listen(m_options.socketPath);
    umask(previous);
    if (!listening)
        return QStringLiteral("cannot listen on %1: %2").arg(m_options.socketPath, m_server->errorString());
    const QByteArray socketPath = QFile::encodeName(m_options.socketPath);
    // The new socket file belongs to the daemon's own group at first; without this change, members
    // of the configured group could not connect to it.
    if (chown(socketPath.constData(), geteuid(), m_gid) != 0 || chmod(socketPath.constData(), 0660) != 0)
        return QStringLiteral("cannot set owner and mode of %1").arg(m_options.socketPath);
    qCInfo(lcServer).noquote() << "listening on" << m_options.socketPath << "for root and group" << m_options.groupName;
    return {};
}

// Takes the peer's identity from the kernel, not from what the client says. A peer starts as not
// allowed, and a failed query leaves it that way.
DaemonServer::Peer DaemonServer::identify(QLocalSocket *socket) const
{
    Peer peer;
    const int fd = int(socket->socketDescriptor());
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        peer.who = QStringLiteral("unknown peer");
        return peer;
    }
    peer.uid = credentials.uid;
    peer.who = QStringLiteral("uid %1 gid %2 pid %3").arg(credentials.uid).arg(credentials.gid).arg(credentials.pid);
    // Root and peers whose primary group is the configured one are settled here; the longer lookup
    // below serves users who have it as a supplementary group.
    if (credentials.uid == 0 || credentials.gid == m_gid) {
        peer.allowed = true;
        return peer;
    }
    // Supplementary groups as the peer held them when it connected.
    std::vector<gid_t> groups(256);
    length = socklen_t(groups.size() * sizeof(gid_t));
    // The kernel fails the call when the list does not fit the buffer, so a peer with more than
    // 256 supplementary groups is refused. On success length holds the bytes written: 12 bytes
    // with a 4-byte gid_t are 3 groups, and the resize drops the unused zeros, which would
    // otherwise count as group 0.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0)
        return peer;
    groups.resize(length / sizeof(gid_t));
    peer.allowed = std::find(groups.begin(), groups.end(), m_gid) != groups.end();
    return peer;
}

// Called before the new connection joins m_clients, so the counts cover existing ones and reaching
// a limit already refuses. With the defaults (64 in total, 16 reserved, 8 per user) a user's ninth
// connection is refused, and so is a non-root one once 48 non-root connections exist. Root is
// bound by the total of 64 alone.
QString DaemonServer::capReached(uid_t uid) const
{
    const qsizetype total = m_clients.size();
    if (uid == 0)
        return total < m_options.maxConnections ? QString() : QStringLiteral("too many connections to the tunnel service");
    qsizetype others = 0;
    qsizetype own = 0;
    for (const Client *client : m_clients) {
        others += client->uid != 0;
        own += client->uid == uid;
    }
    if (own >= m_options.maxConnectionsPerUser)
        return QStringLiteral("too many connections to the tunnel service from this user (at most %1)")
            .arg(m_options.maxConnectionsPerUser);
    // Both tests are needed: root may hold more than its reserve, so the total can be reached
    // while the others are still below their share.
    if (total >= m_options.maxConnections || others >= m_options.maxConnections - m_options.rootReserve)
        return QStringLiteral("too many connections to the tunnel service");
    return {};
}

void DaemonServer::accept()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied.
    // A refused peer is turned away before a Client exists, and so takes no slot in the counts.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        const Peer peer = identify(socket);
        if (!peer.allowed) {
            logRefusal(peer.uid, QStringLiteral("refused connection from %1 - not root and not in group %2").arg(peer.who, m_options.groupName));
            turnAway(socket, ErrorCode::NotPermitted,
                     QStringLiteral("permission denied: only root and members of group %1 may use the tunnel service")
                         .arg(m_options.groupName));
            continue;
        }
        if (const QString full = capReached(peer.uid); !full.isEmpty()) {
            logRefusal(peer.uid, QStringLiteral("refused connection from %1 - %2").arg(peer.who, full));
            turnAway(socket, ErrorCode::Refused, full);
            continue;
        }
        auto *client = new Client;
        client->socket = socket;
        client->uid = peer.uid;
        client->idleTimer = new QTimer(socket);
        client->idleTimer->setSingleShot(true);
        connect(client->idleTimer, &QTimer::timeout, this, [this, client] { closeIfIdle(client); });
        m_clients.append(client);
        connect(socket, &QLocalSocket::readyRead, this, [this, client] { readFrom(client); });
        // The one place where a Client is freed while the server runs. It leaves the list first,
        // so that no loop finds a freed record, and the socket is deleted later because this runs
        // inside its own signal. The signal can come from within disconnectFromServer(), so a
        // caller must not touch the Client after that call.
        connect(socket, &QLocalSocket::disconnected, this, [this, client] {
            m_clients.removeOne(client);
            if (client->socket)
                client->socket->deleteLater();
            delete client;
        });
        // Starts the countdown at once, so a client that connects and sends nothing is closed too.
        watchIdle(client);
    }
}

// Writes a user's first refusal at once and then counts silently for a minute. Six refusals within
// ten seconds give one line; the next refusal after the minute is written with "5 more refused".
void DaemonServer::logRefusal(uid_t uid, const QString &line)
{
    const qint64 now = m_clock.elapsed();
    const auto seen = m_refusals.find(uid);
    // lastLine stays as it is here, so constant retries cannot push the next line further and
    // further away.
    if (seen != m_refusals.end() && now - seen->lastLine < kRefusalLogIntervalMs) {
        ++seen->unlogged;
        return;
    }
    // Read before the clean-up below, which may remove this very record and leave the iterator
    // invalid.
    const int unlogged = seen != m_refusals.end() ? seen->unlogged : 0;
    qCWarning(lcServer).noquote() << line + (unlogged ? QStringLiteral(" (%1 more refused since the last line)").arg(unlogged) : QString());
    // Users are few, but a record per uid that ever connected is not kept for ever.
    if (m_refusals.size() > 1024)
        m_refusals.removeIf([now](const auto &entry) { return now - entry.value().lastLine >= kRefusalLogIntervalMs; });
    m_refusals.insert(uid, Refusals{now, 0});
}

// To be called after a change to the state it tests. Starting a running timer restarts it, so the
// limit counts from the latest call. A new subscription needs no call of its own, because handle()
// makes one once the request is answered.
void DaemonServer::watchIdle(Client *client)
{
    if (client->subscribed || client->requestsInFlight > 0 || client->closing)
        client->idleTimer->stop();
    else
        client->idleTimer->start(m_options.idleLimit);
}

void DaemonServer::closeIfIdle(Client *client)
{
    if (client->subscribed || client->requestsInFlight > 0 || client->closing || !client->socket)
        return;
    // A request may be waiting in the socket for the loop to read it: then the client is asking.
    pollfd pending{int(client->socket->socketDescriptor()), POLLIN, 0};
    // With a timeout of 0 poll() only looks and does not wait. Readable data, or a hangup, gives
    // the connection another full period, in which the loop gets to read it.
    if (poll(&pending, 1, 0) > 0) {
        watchIdle(client);
        return;
    }
    // Everything the client sent so far is answered, and nothing it sends from now on is read,
    // so it may send again, on a new connection, whatever has no answer when this notice arrives.
    // Routine (the client reconnects on its next call), so not a line for the journal.
    qCDebug(lcServer).noquote() << "closing a connection of uid" << client->uid << "that neither asks nor listens";
    client->closing = true;
    // Kept in a local variable because the Client may be gone once disconnectFromServer() runs.
    // The closing flag is set before that, so that readFrom() drops what still arrives while the
    // notice is on its way out.
    QLocalSocket *socket = client->socket;
    socket->write(p::idleClosingEvent());
    socket->flush();
    socket->disconnectFromServer(); // may free the client at once
}

// For sockets that never became a Client: no disconnected handler is attached, so the socket must
// be deleted here. The answer carries a null id because no request has been read.
void DaemonServer::turnAway(QLocalSocket *socket, ErrorCode code, const QString &reason)
{
    // One short line into an empty socket buffer: it is on its way once flushed, and the socket
    // goes at once (a close that completes inside disconnectFromServer() signals nobody).
    socket->write(p::errorAnswer(nullptr, {code, reason}));
    socket->flush();
    socket->disconnectFromServer();
    socket->deleteLater();
}

DaemonServer::Client *DaemonServer::clientFor(QLocalSocket *socket)
{
    for (Client *client : std::as_const(m_clients)) {
        if (client->socket == socket)
            return client;
    }
    return nullptr;
}

// Bytes arrive in arbitrary pieces, so an unfinished line waits in the buffer for the next call,
// and one call may yield several requests.
void DaemonServer::readFrom(Client *client)
{
    QLocalSocket *socket = client->socket;
    if (!socket)
        return;
    if (client->closing) {
        socket->readAll(); // sent after the notice: never seen, as it promised
        return;
    }
    client->buffer += socket->readAll();
    for (;;) {
        const qsizetype newline = client->buffer.indexOf('\n');
        if (newline < 0) {
            // Without this limit a client that sends no newline would grow the buffer without end.
            // The error goes out once per line: discarding stays set while further pieces are
            // dropped, until the newline ends the line and the next one is read normally.
            if (client->buffer.size() > p::kMaxLineBytes) {
                if (!client->discarding)
                    send(socket, p::errorAnswer(nullptr, tooLarge()));
                client->discarding = true;
                client->buffer.clear();
            }
            return;
        }
        QByteArray line = client->buffer.left(newline);
        client->buffer.remove(0, newline + 1);
        if (client->discarding) {
            client->discarding = false; // the tail of the oversized line; already answered
            continue;
        }
        // Reached when an oversized line comes together with its newline, so that the check above
        // did not see it.
        if (line.size() > p::kMaxLineBytes) {
            send(socket, p::errorAnswer(nullptr, tooLarge()));
            continue;
        }
        if (line.trimmed().isEmpty())
            continue;
        // Counted before handle() starts, because a request that needs no waiting is finished, and
        // counted down again, before handle() returns. One that waits does not hold up the loop:
        // the next line starts meanwhile, so answers may leave in another order than the requests
        // came, and the id in the answer tells them apart.
        ++client->requestsInFlight;
        watchIdle(client);
        handle(socket, client->uid, std::move(line));
    }
}

// The parameters are taken by value because the coroutine outlives the call in readFrom(). The
// Client is not passed, since it may be freed while the work runs; the QPointer becomes null once
// the socket is deleted.
QCoro::Task<> DaemonServer::handle(QPointer<QLocalSocket> socket, uid_t uid, QByteArray line)
{
    const QByteArray answer = co_await answerTo(socket, uid, std::move(line));
    // The client may have gone while a start or stop ran; the tunnel work still stands.
    if (!socket)
        co_return;
    send(socket, answer);
    // Between the disconnect and the deletion of the socket the pointer is still set, but the
    // Client has left the list. Then send() writes nothing and there is no count left to lower.
    if (Client *client = clientFor(socket)) {
        --client->requestsInFlight;
        watchIdle(client);
    }
}

// Each branch either sets error or fills results, and the last line builds the one answer from
// them. Arguments are checked before the manager is called, so a malformed request changes nothing
// in the tunnel.
QCoro::Task<QByteArray> DaemonServer::answerTo(QPointer<QLocalSocket> socket, uid_t uid, QByteArray line)
{
    const p::RequestParse parsed = p::parseRequest(line);
    if (!parsed.request)
        co_return p::errorAnswer(parsed.id, {ErrorCode::Refused, parsed.error});
    // The reference stays valid across the co_await calls below because parsed lives in the
    // coroutine's frame.
    const p::Request &request = *parsed.request;
    const QString &op = request.op;
    qCDebug(lcServer).noquote() << "request" << op.left(40);
    DaemonError error;
    p::Json results = p::Json::object();

    if (op == QLatin1String(p::kOpInitialize)) {
        const auto name = p::stringArgument(request.body, "name");
        error = name ? m_manager->initialize(*name)
                     : DaemonError{ErrorCode::Refused, QStringLiteral("initialize needs a string \"name\"")};
    } else if (op == QLatin1String(p::kOpStart)) {
        const auto address = p::stringArgument(request.body, "serverAddress");
        const auto config = p::stringArgument(request.body, "config");
        const auto provider = p::stringArgument(request.body, "providerId");
        QString guardError;
        const auto guard = guardSettingsFrom(request.body, &guardError);
        if (!address || !config || !provider) {
            error = {ErrorCode::Refused, QStringLiteral("start needs strings \"serverAddress\", \"config\" and \"providerId\"")};
        } else if (!guard) {
            error = {ErrorCode::Refused, QStringLiteral("start: %1").arg(guardError)};
        } else if (const auto apps = request.body.find("excludedApps"); apps != request.body.end() && !apps->is_array()) {
            error = {ErrorCode::Refused, QStringLiteral("start: \"excludedApps\" must be a list of desktop IDs")};
        } else {
            // The applications outside the tunnel are taken before the bring-up, which covers them.
            if (apps != request.body.end()) {
                // The iterator comes from the condition above and is still in scope here. A
                // request without the key leaves the user's list alone, while an empty list is
                // passed on as such. Entries that are not strings are skipped, whereas
                // setExcludedApps refuses the whole request for one.
                QStringList ids;
                for (const p::Json &id : *apps) {
                    if (id.is_string())
                        ids << QString::fromStdString(id.get<std::string>());
                }
                // A list that is not taken does not stop the start. It is worth a warning only
                // where exclusions are available at all.
                if (const DaemonError refused = m_manager->exclusions().setApps(uid, ids);
                    refused.failed() && m_manager->exclusions().available())
                    qCWarning(lcServer).noquote() << "start: apps outside the tunnel not taken:" << refused.text;
            }
            error = co_await m_manager->start(*address, *config, *provider, *guard, uid);
        }
    } else if (op == QLatin1String(p::kOpSetGuard)) {
        QString guardError;
        const auto guard = guardSettingsFrom(request.body, &guardError, GuardKeys::Required);
        if (!guard) {
            error = {ErrorCode::Refused, QStringLiteral("setGuard: %1").arg(guardError)};
        } else {
            error = co_await m_manager->setGuard(*guard, uid);
        }
    } else if (op == QLatin1String(p::kOpExcludeProcess) || op == QLatin1String(p::kOpSetExcludedApps) ||
               op == QLatin1String(p::kOpExclusions)) {
        error = exclusionRequest(uid, request, &results);
    } else if (op == QLatin1String(p::kOpAllowProvisioning)) {
        const auto node = p::stringArgument(request.body, "node");
        const auto open = request.body.find("open");
        if (!node || node->size() > 253 || open == request.body.end() || !open->is_boolean()) {
            error = {ErrorCode::Refused, QStringLiteral("allowProvisioning needs a string \"node\" and a boolean \"open\"")};
        } else {
            error = co_await m_manager->allowProvisioning(*node, open->get<bool>());
        }
    } else if (op == QLatin1String(p::kOpPortalWindow)) {
        const auto open = request.body.find("open");
        if (open == request.body.end() || !open->is_boolean()) {
            error = {ErrorCode::Refused, QStringLiteral("portalWindow needs a boolean \"open\"")};
        } else {
            const TunnelManager::PortalWindowAnswer answer = co_await m_manager->portalWindow(open->get<bool>(), uid);
            error = answer.error;
            // Set even when the call failed, which does no harm: an error answer is built without
            // the results.
            results["secondsLeft"] = answer.secondsLeft;
        }
    } else if (op == QLatin1String(p::kOpCheckNetwork)) {
        // The url may be left out, which passes an empty string on; a url that is present must be
        // a string of at most 2000 characters.
        const auto url = request.body.contains("url") ? p::stringArgument(request.body, "url") : std::optional<QString>(QString());
        if (!url || url->size() > 2000) {
            error = {ErrorCode::Refused, QStringLiteral("checkNetwork takes a string \"url\"")};
        } else {
            const TunnelManager::NetworkCheck check = co_await m_manager->checkNetwork(*url);
            error = check.error;
            if (!check.networkManager.isEmpty())
                results["networkManager"] = check.networkManager.toStdString();
            results["secondsLeft"] = m_manager->portalSecondsLeft();
            // These two keys appear only after a probe was made, so a client can tell "not probed"
            // from "not reached".
            if (check.probed) {
                results["reached"] = check.reached;
                results["status"] = check.status;
            }
        }
    } else if (op == QLatin1String(p::kOpStop)) {
        error = co_await m_manager->stop(uid);
    } else if (op == QLatin1String(p::kOpCurrentStage) || op == QLatin1String(p::kOpSubscribe)) {
        // Subscribing also returns the current state. Nothing suspends between setting the flag
        // and reading the stage, so no change can fall between this snapshot and the first event.
        // The further keys are left out when they have nothing to say, for example
        // portalSecondsLeft at 0.
        if (op == QLatin1String(p::kOpSubscribe)) {
            if (Client *client = clientFor(socket))
                client->subscribed = true;
        }
        results["stage"] = stageName(m_manager->stage()).toStdString();
        if (const auto age = m_manager->handshakeAge())
            results["handshakeAgeSeconds"] = *age;
        if (m_manager->reconnecting())
            results["reconnecting"] = true;
        if (const int left = m_manager->portalSecondsLeft(); left > 0)
            results["portalSecondsLeft"] = left;
        if (const QString dns = m_manager->dnsManager(); !dns.isEmpty()) {
            results["dnsManager"] = dns.toStdString();
            results["dnsThroughTunnel"] = m_manager->dnsThroughTunnel();
        }
    } else {
        error = {ErrorCode::Refused, QStringLiteral("unknown operation \"%1\"").arg(op.left(40))};
    }
    qCDebug(lcServer).noquote() << "answer to" << op.left(40) << (error.failed() ? error.text : QStringLiteral("ok"));
    // Results reach the client on success alone; a failure sends just the code and the text.
    co_return error.failed() ? p::errorAnswer(request.id, error) : p::okAnswer(request.id, std::move(results));
}

// Serves three operations. excludeProcess returns its outcome directly, while setExcludedApps,
// after storing the list, goes on to the same report that the plain query gives, so the caller
// sees the state that resulted.
DaemonError DaemonServer::exclusionRequest(uid_t uid, const p::Request &request, p::Json *results)
{
    SplitTunnel &split = m_manager->exclusions();
    const p::Json &body = request.body;
    if (request.op == QLatin1String(p::kOpExcludeProcess)) {
        const auto pid = body.find("pid");
        if (pid == body.end() || !pid->is_number_integer())
            return {ErrorCode::Refused, QStringLiteral("excludeProcess needs a number \"pid\"")};
        return split.excludeProcess(uid, pid->get<qint64>());
    }
    DaemonError error;
    if (request.op == QLatin1String(p::kOpSetExcludedApps)) {
        const auto apps = body.find("apps");
        if (apps == body.end() || !apps->is_array())
            return {ErrorCode::Refused, QStringLiteral("setExcludedApps needs a list \"apps\"")};
        QStringList ids;
        for (const p::Json &id : *apps) {
            // One wrong entry returns before setApps() is reached, so the stored list is not half
            // replaced.
            if (!id.is_string())
                return {ErrorCode::Refused, QStringLiteral("setExcludedApps: every app is a desktop ID (a string)")};
            ids << QString::fromStdString(id.get<std::string>());
        }
        error = split.setApps(uid, ids);
        // When exclusions are unavailable, the failure is not returned as an error: the request
        // succeeds with "available" false and the reason, the same form the plain query uses.
        if (error.failed() && split.available())
            return error;
    }
    (*results)["available"] = split.available();
    if (!split.available())
        (*results)["reason"] = split.unavailableReason().toStdString();
    p::Json apps = p::Json::array();
    for (const QString &id : split.apps(uid))
        apps.push_back(id.toStdString());
    (*results)["apps"] = apps;
    (*results)["scopes"] = split.coveredScopes(uid);
    (*results)["processes"] = split.excludedProcesses(uid);
    return {};
}

void DaemonServer::send(QLocalSocket *socket, const QByteArray &line)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    // Over the limit, the abort queued below is already on its way; returning here keeps the
    // backlog from growing and the warning from being repeated. With a limit of 262144 bytes, a
    // 200-byte line on top of 262000 waiting bytes is still written, makes 262200 and triggers the
    // abort.
    if (socket->bytesToWrite() > kMaxUnsentBytes)
        return; // being dropped
    socket->write(line);
    if (socket->bytesToWrite() <= kMaxUnsentBytes)
        return;
    qCWarning(lcServer).noquote() << "dropping a client that does not read its answers";
    // Not from here: send() runs inside loops over the clients that the close would change.
    QMetaObject::invokeMethod(socket, &QLocalSocket::abort, Qt::QueuedConnection);
}

// The event is built once and sent to the subscribers alone. The loop relies on send() not closing
// a socket directly, since a disconnect would change m_clients during the iteration.
void DaemonServer::broadcast(TunnelStage stage)
{
    const QByteArray event = p::stageEvent(stageName(stage), m_manager->reconnecting());
    for (Client *client : std::as_const(m_clients)) {
        if (client->subscribed)
            send(client->socket, event);
    }
}

} // namespace lumivane::tunneld
