#pragma once

#include "daemon_error.h"
#include "guard_keeper.h"
#include "guard_settings.h"
#include "endpoint_route.h"
#include "network_watch.h"
#include "recovery_ladder.h"
#include "resume_watch.h"
#include "tunnel_health.h"
#include "ownership_journal.h"
#include "stage_rule.h"
#include "tunnel_config.h"
#include "tunnel_link.h"
#include "wireguard_device.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace lumivane::tunneld {

struct ManagerOptions
{
    QString stateDirectory = QStringLiteral("/run/lumivane/private");     // root-only, holds the ownership record
    QString wireguardRunDirectory = QStringLiteral("/var/run/wireguard"); // wireguard-go's control sockets
    QString interfaceName = QStringLiteral("wg0");
    std::chrono::milliseconds pollInterval{1000};
    LadderTimings recovery;
};

// Owns the one tunnel: orders the steps that bring it up and down (link, device, addresses and
// routes, policy rules, firewall table, DNS; each in a file of its own), records each in the
// ownership journal before taking it, and keeps the stage in memory, refreshed by a
// once-a-second look at the device, so stage queries cost nothing. Starts and stops take turns
// in the order they arrive, and only what this daemon brought up is ever taken down.
// While a tunnel of ours is up it also watches the network and the machine's sleep, judges the
// tunnel's health from the device's counters, and brings a stalled or vanished tunnel back by
// itself, saying "connecting" (reconnecting) until traffic flows again.
class TunnelManager : public QObject, private RecoveryActions
{
    Q_OBJECT
public:
    explicit TunnelManager(ManagerOptions options, QObject *parent = nullptr);
    ~TunnelManager() override;

    // Returns an error text, or an empty string on success.
    QString prepareStateDirectory();
    DaemonError initialize(const QString &name);
    QCoro::Task<DaemonError> start(QString serverAddress, QString configText, QString providerId, GuardSettings guard = {});
    QCoro::Task<DaemonError> stop();
    // New guard settings: kept for the next start, applied at once while connected.
    QCoro::Task<DaemonError> setGuard(GuardSettings guard);
    GuardSettings guardSettings() const { return m_guard.settings(); }

    TunnelStage stage() const { return m_stage; }
    // The stage says "connecting" because a tunnel that was up is being brought back.
    bool reconnecting() const { return m_recovering && m_stage == TunnelStage::Connecting; }
    // Seconds since the tunnel's latest handshake; none while it has had none.
    std::optional<qint64> handshakeAge() const;
    QString interfaceName() const { return m_interface; }
    // Programs a tunnel may need that are not installed; empty when all are there.
    QStringList missingTools() const;

    // First look at the system: finishes off a bring-up or teardown a killed daemon left half
    // done, and adopts a tunnel this daemon brought up before a restart.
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

    // What a bring-up needs to know before its first step: the endpoints resolved (once the guard
    // is up, DNS outside the tunnel is refused) and the device's settings.
    struct Prepared
    {
        QString error;
        DeviceSettings device;
        int pathMtu = 0;
        QList<Endpoint> endpoints;
    };
    QCoro::Task<Prepared> prepare(TunnelConfig config);
    GuardInputs guardInputs(const TunnelConfig &config, const Prepared &prepared, quint32 mark, GuardSettings settings) const;
    QCoro::Task<DaemonError> bringUp(TunnelConfig config, QByteArray digest, Prepared prepared, quint32 mark);
    QCoro::Task<QString> takeDown(OwnedTunnel owned);
    QCoro::Task<> clearLeftovers();

    void loadOwnership();
    QCoro::Task<> verifyOwnership();
    QString record(const OwnedTunnel &owned);
    bool ownTunnelUp() const;
    void attachDevice();

    QCoro::Task<> poll();

    // Watching and recovery.
    void startWatching();
    void stopWatching();
    void onNetworkChanged(NetworkWatch::Changes what);
    void judge(const DeviceStatus &status);
    QCoro::Task<> recover();
    void endRecovery();
    std::chrono::milliseconds monotonicNow() const;
    QCoro::Task<bool> hasRouteToEndpoint() override;
    QCoro::Task<bool> resetEndpoints() override;
    bool userspace() const override;
    QCoro::Task<bool> rebindListenPort() override;
    QCoro::Task<> prodHandshake() override;
    QCoro::Task<PeerLife> peerLife() override;
    QCoro::Task<bool> rebuild() override;
    QString journalPath() const;
    LinkPaths linkPaths() const;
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
    std::unique_ptr<WireguardDevice> m_device;
    GuardKeeper m_guard;

    // What runs, to bring it back the same: the configuration and the endpoints it resolved to.
    std::optional<TunnelConfig> m_config;
    QByteArray m_configDigest;
    QList<Endpoint> m_endpoints;
    NetworkWatch m_network;
    ResumeWatch m_resume;
    TunnelHealth m_health;
    RecoveryLadder m_ladder;
    QElapsedTimer m_clock;
    std::optional<EndpointRoute> m_path;
    bool m_recovering = false;
    qint64 m_lastRepair = 0;
    bool m_repairQueued = false;

    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};

} // namespace lumivane::tunneld
