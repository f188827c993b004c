#pragma once

#include "daemon_error.h"
#include "guard_keeper.h"
#include "guard_settings.h"
#include "ownership_journal.h"
#include "stage_rule.h"
#include "tunnel_config.h"
#include "tunnel_link.h"
#include "wireguard_device.h"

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
};

// Owns the one tunnel: orders the steps that bring it up and down (link, device, addresses and
// routes, policy rules, firewall table, DNS; each in a file of its own), records each in the
// ownership journal before taking it, and keeps the stage in memory, refreshed by a
// once-a-second look at the device, so stage queries cost nothing. Starts and stops take turns
// in the order they arrive, and only what this daemon brought up is ever taken down.
class TunnelManager : public QObject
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

    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};

} // namespace lumivane::tunneld
