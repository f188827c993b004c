#pragma once

#include "daemon_error.h"
#include "owned_tunnel.h"
#include "stage_rule.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace lumivane::tunneld {

struct ManagerOptions
{
    QString stateDirectory = QStringLiteral("/run/lumivane/private");     // root-only, holds the config files
    QString wireguardRunDirectory = QStringLiteral("/var/run/wireguard"); // wireguard-go's control sockets
    QString interfaceName = QStringLiteral("wg0");
    std::chrono::milliseconds pollInterval{1000};
};

// Owns the one tunnel: brings it up and down through wg-quick and keeps its stage in memory,
// refreshed by a once-a-second poll, so stage queries never start a process. Starts and stops
// take turns in the order they arrive, and only what this daemon brought up is ever taken down.
class TunnelManager : public QObject
{
    Q_OBJECT
public:
    explicit TunnelManager(ManagerOptions options, QObject *parent = nullptr);
    ~TunnelManager() override;

    // Returns an error text, or an empty string on success.
    QString prepareStateDirectory();
    DaemonError initialize(const QString &name);
    QCoro::Task<DaemonError> start(QString serverAddress, QString configText, QString providerId);
    QCoro::Task<DaemonError> stop();

    TunnelStage stage() const { return m_stage; }
    // Seconds since the tunnel's latest handshake; none while it has had none.
    std::optional<qint64> handshakeAge() const;
    QString interfaceName() const { return m_interface; }
    // Tools wg-quick needs that are not installed; empty when all are there.
    QStringList missingTools() const;

    // First look at the system; also adopts a tunnel this daemon brought up before a restart.
    QCoro::Task<> startPolling();

signals:
    void stageChanged(lumivane::tunneld::TunnelStage stage);
    void turnPassed();

private:
    class Turn;

    std::optional<quint64> takeTicket();
    QCoro::Task<> awaitTurn(quint64 ticket);
    void passTurn();
    bool turnTaken() const { return m_serving != m_nextTicket; }

    QCoro::Task<DaemonError> bringUp(QString config);
    QCoro::Task<DaemonError> bringDown();
    QCoro::Task<> clearLeftovers();
    QCoro::Task<QString> deleteLink(int index);

    void loadOwnership();
    QCoro::Task<> verifyOwnership();
    void recordOwnership(OwnedTunnel owned);
    void forgetOwnership();
    bool ownTunnelUp() const;

    QCoro::Task<> poll();
    QCoro::Task<qint64> readLatestHandshake();
    QString configPath() const;
    QString ownershipPath() const;
    QString userspaceSocketPath() const;
    QString runningConfig() const;
    void publish();

    ManagerOptions m_options;
    QString m_interface;
    Operation m_operation = Operation::Idle;
    InterfaceObservation m_seen;
    qint64 m_upSince = 0;
    TunnelStage m_stage = TunnelStage::Disconnected;
    bool m_polling = false;
    QTimer m_pollTimer;

    std::optional<OwnedTunnel> m_owned;
    bool m_ownershipVerified = false; // a record read from disk is checked against the system once

    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};

} // namespace lumivane::tunneld
