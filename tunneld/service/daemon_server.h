#pragma once

// service/: the daemon as a program and a service. It owns the socket (who may connect: root and
// the group, by the peer's credentials; how many connections each user may hold; how long an idle
// one may stay), the protocol (one JSON object per line each way, answers that carry a stable
// error code), and the program's command-line tasks (--stop-tunnel, --reset-firewall). It turns
// requests into calls on the tunnel (tunnel/tunnel_manager.h) and pushes its stages; it calls
// nothing of system/, guard/ or recovery/ directly except the guard's reset at the command line.

#include "service/protocol.h"
#include "service/daemon_error.h"
#include "guard/guard_settings.h"
#include "tunnel/tunnel_stage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace lumivane::tunneld {

class TunnelManager;

struct ServerOptions
{
    QString socketPath = QStringLiteral("/run/lumivane/tunneld.sock");
    QString groupName = QStringLiteral("lumivane");
    // The client holds one or two connections. Far more is a runaway, and one user's runaway must
    // not lock out another user or root: each user has a cap, and the last slots are root's alone.
    int maxConnections = 64;
    int rootReserve = 16;
    int maxConnectionsPerUser = 8;
    // A connection that neither asks (no request in flight) nor listens (not subscribed) for this
    // long is closed; the client reconnects on its next call.
    std::chrono::milliseconds idleLimit{30000};
};

// Accepts clients on the Unix socket, checks who they are, and turns request lines into
// TunnelManager calls. One misbehaving client never holds up the others.
class DaemonServer : public QObject
{
    Q_OBJECT
public:
    DaemonServer(ServerOptions options, TunnelManager *manager, QObject *parent = nullptr);
    ~DaemonServer() override;

    // Returns an error text, or an empty string once listening.
    QString listen();

private:
    struct Client
    {
        QPointer<QLocalSocket> socket;
        QTimer *idleTimer = nullptr; // a child of the socket
        uid_t uid = 0;
        QByteArray buffer;
        bool discarding = false; // inside an oversized line, dropping bytes up to its end
        bool subscribed = false;
        bool closing = false;
        int requestsInFlight = 0;
    };
    struct Peer
    {
        bool allowed = false;
        uid_t uid = 0;
        QString who;
    };

    void accept();
    void turnAway(QLocalSocket *socket, lumivane::tunneld::ErrorCode code, const QString &reason);
    Peer identify(QLocalSocket *socket) const;
    // Empty when the peer may have one more connection, else why not.
    QString capReached(uid_t uid) const;
    void readFrom(Client *client);
    QCoro::Task<> handle(QPointer<QLocalSocket> socket, uid_t uid, QByteArray line);
    QCoro::Task<QByteArray> answerTo(QPointer<QLocalSocket> socket, uid_t uid, QByteArray line);
    DaemonError exclusionRequest(uid_t uid, const protocol::Request &request, protocol::Json *results);
    void watchIdle(Client *client);
    void closeIfIdle(Client *client);
    Client *clientFor(QLocalSocket *socket);
    void send(QLocalSocket *socket, const QByteArray &line);
    void broadcast(TunnelStage stage);

    ServerOptions m_options;
    TunnelManager *m_manager;
    QLocalServer *m_server;
    gid_t m_gid = 0;
    QList<Client *> m_clients;

    // A runaway retries at once, one that cycles its connections too: a refusal is written down
    // once per user in a while, the next line counting those left out meanwhile.
    void logRefusal(uid_t uid, const QString &line);
    struct Refusals
    {
        qint64 lastLine = 0; // on m_clock
        int unlogged = 0;
    };
    QHash<uid_t, Refusals> m_refusals;
    QElapsedTimer m_clock;
};

} // namespace lumivane::tunneld
