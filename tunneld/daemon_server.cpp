#include "daemon_server.h"

#include "tunnel_config.h"
#include "tunnel_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

Q_LOGGING_CATEGORY(lcServer, "lumivane.tunneld.server")

namespace lumivane::tunneld {

namespace p = protocol;

namespace {
// The client opens one or two connections; far more than that is a runaway, not a user.
constexpr qsizetype kMaxClients = 64;
// A client has a few answers and stage events in flight at most; a peer that lets this much pile
// up is not reading, and keeping its answers would let it grow the daemon without bound.
constexpr qint64 kMaxUnsentBytes = 256 * 1024;

// Directories others rely on keep their owner and mode: the socket needs one of its own.
bool isSharedDirectory(const QString &canonicalPath)
{
    static const QStringList shared = {"/",    "/run", "/var/run", "/run/user", "/tmp",  "/var/tmp", "/dev", "/dev/shm",
                                       "/var", "/etc", "/usr",     "/home",     "/root", "/srv",     "/opt", "/var/lib"};
    return shared.contains(canonicalPath);
}

DaemonError tooLarge()
{
    return {ErrorCode::Refused, QStringLiteral("request too large (limit %1 bytes)").arg(p::kMaxLineBytes)};
}
} // namespace

DaemonServer::DaemonServer(ServerOptions options, TunnelManager *manager, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_manager(manager), m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &DaemonServer::accept);
    connect(m_manager, &TunnelManager::stageChanged, this, &DaemonServer::broadcast);
}

DaemonServer::~DaemonServer()
{
    m_server->close();
    qDeleteAll(m_clients);
}

QString DaemonServer::listen()
{
    const group *entry = getgrnam(m_options.groupName.toLocal8Bit().constData());
    if (!entry)
        return QStringLiteral("group %1 does not exist (create it with tunneld/install.sh or pass --group)")
            .arg(m_options.groupName);
    m_gid = entry->gr_gid;

    const QString directory = QFileInfo(m_options.socketPath).absolutePath();
    if (!QFileInfo::exists(directory) && !QDir().mkpath(directory))
        return QStringLiteral("cannot create %1").arg(directory);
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

    QLocalSocket probe;
    probe.connectToServer(m_options.socketPath);
    if (probe.waitForConnected(200))
        return QStringLiteral("another daemon is already listening on %1").arg(m_options.socketPath);
    QLocalServer::removeServer(m_options.socketPath);

    const mode_t previous = umask(0117); // the socket is born 0660, no window with wider access
    const bool listening = m_server->listen(m_options.socketPath);
    umask(previous);
    if (!listening)
        return QStringLiteral("cannot listen on %1: %2").arg(m_options.socketPath, m_server->errorString());
    const QByteArray socketPath = QFile::encodeName(m_options.socketPath);
    if (chown(socketPath.constData(), geteuid(), m_gid) != 0 || chmod(socketPath.constData(), 0660) != 0)
        return QStringLiteral("cannot set owner and mode of %1").arg(m_options.socketPath);
    qCInfo(lcServer).noquote() << "listening on" << m_options.socketPath << "for root and group" << m_options.groupName;
    return {};
}

bool DaemonServer::peerAllowed(QLocalSocket *socket, QString *who) const
{
    const int fd = int(socket->socketDescriptor());
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        *who = QStringLiteral("unknown peer");
        return false;
    }
    *who = QStringLiteral("uid %1 gid %2 pid %3").arg(credentials.uid).arg(credentials.gid).arg(credentials.pid);
    if (credentials.uid == 0 || credentials.gid == m_gid)
        return true;
    // Supplementary groups as the peer held them when it connected.
    std::vector<gid_t> groups(256);
    length = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0)
        return false;
    groups.resize(length / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), m_gid) != groups.end();
}

void DaemonServer::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        QString who;
        if (!peerAllowed(socket, &who)) {
            qCWarning(lcServer).noquote() << "refused connection from" << who << "- not root and not in group"
                                          << m_options.groupName;
            turnAway(socket, ErrorCode::NotPermitted,
                     QStringLiteral("permission denied: only root and members of group %1 may use the tunnel service")
                         .arg(m_options.groupName));
            continue;
        }
        if (m_clients.size() >= kMaxClients) {
            qCWarning(lcServer).noquote() << "refused connection from" << who << "- too many connections";
            turnAway(socket, ErrorCode::Refused, QStringLiteral("too many connections to the tunnel service"));
            continue;
        }
        auto *client = new Client;
        client->socket = socket;
        m_clients.append(client);
        connect(socket, &QLocalSocket::readyRead, this, [this, client] { readFrom(client); });
        connect(socket, &QLocalSocket::disconnected, this, [this, client] {
            m_clients.removeOne(client);
            if (client->socket)
                client->socket->deleteLater();
            delete client;
        });
    }
}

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

void DaemonServer::readFrom(Client *client)
{
    QLocalSocket *socket = client->socket;
    if (!socket)
        return;
    client->buffer += socket->readAll();
    for (;;) {
        const qsizetype newline = client->buffer.indexOf('\n');
        if (newline < 0) {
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
        if (line.size() > p::kMaxLineBytes) {
            send(socket, p::errorAnswer(nullptr, tooLarge()));
            continue;
        }
        if (line.trimmed().isEmpty())
            continue;
        handle(socket, std::move(line));
    }
}

QCoro::Task<> DaemonServer::handle(QPointer<QLocalSocket> socket, QByteArray line)
{
    const p::RequestParse parsed = p::parseRequest(line);
    if (!parsed.request) {
        send(socket, p::errorAnswer(parsed.id, {ErrorCode::Refused, parsed.error}));
        co_return;
    }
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
        if (!address || !config || !provider) {
            error = {ErrorCode::Refused, QStringLiteral("start needs strings \"serverAddress\", \"config\" and \"providerId\"")};
        } else {
            error = co_await m_manager->start(*address, *config, *provider);
        }
    } else if (op == QLatin1String(p::kOpStop)) {
        error = co_await m_manager->stop();
    } else if (op == QLatin1String(p::kOpCurrentStage) || op == QLatin1String(p::kOpSubscribe)) {
        if (op == QLatin1String(p::kOpSubscribe)) {
            if (Client *client = clientFor(socket))
                client->subscribed = true;
        }
        results["stage"] = stageName(m_manager->stage()).toStdString();
        if (const auto age = m_manager->handshakeAge())
            results["handshakeAgeSeconds"] = *age;
    } else {
        error = {ErrorCode::Refused, QStringLiteral("unknown operation \"%1\"").arg(op.left(40))};
    }
    // The client may have gone while a start or stop ran; the tunnel work still stands.
    if (!socket)
        co_return;
    qCDebug(lcServer).noquote() << "answer to" << op.left(40) << (error.failed() ? error.text : QStringLiteral("ok"));
    send(socket, error.failed() ? p::errorAnswer(request.id, error) : p::okAnswer(request.id, std::move(results)));
}

void DaemonServer::send(QLocalSocket *socket, const QByteArray &line)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    if (socket->bytesToWrite() > kMaxUnsentBytes)
        return; // being dropped
    socket->write(line);
    if (socket->bytesToWrite() <= kMaxUnsentBytes)
        return;
    qCWarning(lcServer).noquote() << "dropping a client that does not read its answers";
    // Not from here: send() runs inside loops over the clients that the close would change.
    QMetaObject::invokeMethod(socket, &QLocalSocket::abort, Qt::QueuedConnection);
}

void DaemonServer::broadcast(TunnelStage stage)
{
    const QByteArray event = p::stageEvent(stageName(stage));
    for (Client *client : std::as_const(m_clients)) {
        if (client->subscribed)
            send(client->socket, event);
    }
}

} // namespace lumivane::tunneld
