#pragma once

#include "protocol.h"
#include "daemon_error.h"
#include "tunnel_stage.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace lumivane::tunneld {

class TunnelManager;

struct ServerOptions
{
    QString socketPath = QStringLiteral("/run/lumivane/tunneld.sock");
    QString groupName = QStringLiteral("lumivane");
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
        QByteArray buffer;
        bool discarding = false; // inside an oversized line, dropping bytes up to its end
        bool subscribed = false;
    };

    void accept();
    void turnAway(QLocalSocket *socket, lumivane::tunneld::ErrorCode code, const QString &reason);
    bool peerAllowed(QLocalSocket *socket, QString *who) const;
    void readFrom(Client *client);
    QCoro::Task<> handle(QPointer<QLocalSocket> socket, QByteArray line);
    Client *clientFor(QLocalSocket *socket);
    void send(QLocalSocket *socket, const QByteArray &line);
    void broadcast(TunnelStage stage);

    ServerOptions m_options;
    TunnelManager *m_manager;
    QLocalServer *m_server;
    gid_t m_gid = 0;
    QList<Client *> m_clients;
};

} // namespace lumivane::tunneld
