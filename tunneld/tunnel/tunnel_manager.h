#pragma once

#include "service/daemon_error.h"
#include "guard/guard_keeper.h"
#include "guard/guard_settings.h"
#include "recovery/endpoint_route.h"
#include "recovery/network_watch.h"
#include "recovery/recovery_ladder.h"
#include "recovery/resume_watch.h"
#include "recovery/tunnel_health.h"
#include "tunnel/kept_config.h"
#include "tunnel/operation_queue.h"
#include "tunnel/ownership_journal.h"
#include "tunnel/stage_rule.h"
#include "tunnel/tunnel_config.h"
#include "system/tunnel_dns.h"
#include "split/split_tunnel.h"
#include "system/tunnel_link.h"
#include "system/wireguard_device.h"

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
    // What /etc/resolv.conf was while ours replaces it: must outlive the daemon and a reboot.
    QString dnsKeptDirectory = QStringLiteral("/var/lib/lumivane-tunneld");
    QString interfaceName = QStringLiteral("wg0");
    std::chrono::milliseconds pollInterval{1000};
    LadderTimings recovery;
    SplitOptions split;
    // How long a sign-in window lasts (renewed by asking again).
    std::chrono::seconds portalWindow{120};
};

// The tunnel, one at a time. This folder owns the order of the steps and nothing else: a bring-up
// (bring_up.cpp: link, device, addresses and routes, policy rules, firewall table, DNS; each
// recorded in the ownership journal before it is taken, and undone in reverse from that record),
// the queue in which starts, stops, guard changes and rebuilds take turns (operation_queue.h),
// the stage kept in memory from a once-a-second look at the device so queries cost nothing
// (observation.cpp), and the actions the recovery ladder asks for (recovery_actions.cpp). It may
// call system/ (which does each step), guard/ (the kill switch), split/ (applications outside the
// tunnel, one step of its own) and recovery/ (watches, health, ladder); service/ calls it, nothing here calls service/. Only what this daemon brought up is
// ever taken down.
class TunnelManager : public QObject, private RecoveryActions
{
    Q_OBJECT
public:
    explicit TunnelManager(ManagerOptions options, QObject *parent = nullptr);
    ~TunnelManager() override;

    // Returns an error text, or an empty string on success.
    QString prepareStateDirectory();
    DaemonError initialize(const QString &name);
    // `requester`: the uid that asked, whose share of the queue the operation takes (0: root).
    QCoro::Task<DaemonError> start(QString serverAddress, QString configText, QString providerId, GuardSettings guard = {},
                                   uid_t requester = 0);
    // Always let in, ahead of the starts it makes moot.
    QCoro::Task<DaemonError> stop(uid_t requester = 0);
    // New guard settings: kept for the next start, applied at once while connected.
    QCoro::Task<DaemonError> setGuard(GuardSettings guard, uid_t requester = 0);
    GuardSettings guardSettings() const { return m_guard.settings(); }
    // Applications outside the tunnel: the service's requests go straight to them.
    SplitTunnel &exclusions() { return m_split; }
    // The app is about to ask `node` (an address or a name) for this device's configuration:
    // while the guard blocks, its provisioning port passes for a short while; `open` false
    // closes it again. Needs no turn: it touches only that set of the guard's table.
    QCoro::Task<DaemonError> allowProvisioning(QString node, bool open);

    // A network that wants a page seen before it carries anything (hotel, airport): while the
    // user wants to be connected and the kill switch holds the traffic, `open` takes the tunnel
    // down (its guard stays) and lets DHCP, DNS to the network's own resolvers and HTTP/HTTPS out
    // for the window's length, renewed by asking again; `open` false, or the time running out,
    // closes it and the tunnel is brought back. The kernel ends the window by itself should the
    // daemon be gone by then.
    struct PortalWindowAnswer
    {
        DaemonError error;
        int secondsLeft = 0;
    };
    QCoro::Task<PortalWindowAnswer> portalWindow(bool open, uid_t requester = 0);
    int portalSecondsLeft() const { return m_guard.portalSecondsLeft(); }
    // Whether the network in front of the tunnel wants a sign-in: NetworkManager's own check where
    // it runs, and with `url` (plain http) the daemon's own look at that page, outside the tunnel
    // and past the guard.
    struct NetworkCheck
    {
        DaemonError error;
        // NetworkManager's word, where it has one that means something now; else empty.
        QString networkManager;
        bool probed = false;
        bool reached = false;
        int status = 0;
    };
    QCoro::Task<NetworkCheck> checkNetwork(QString url);

    TunnelStage stage() const { return m_stage; }
    // The stage says "connecting" because a tunnel that was up is being brought back.
    bool reconnecting() const { return m_recovering && m_stage == TunnelStage::Connecting; }
    // Seconds since the tunnel's latest handshake; none while it has had none.
    std::optional<qint64> handshakeAge() const;
    QString interfaceName() const { return m_interface; }
    // Programs a tunnel may need that are not installed; empty when all are there.
    QStringList missingTools() const;
    // The DNS manager the tunnel's DNS goes through while it is set, else the one in charge.
    QString dnsManager() const;
    bool dnsThroughTunnel() const { return !m_dns.activeManager().isEmpty(); }

    // First look at the system: finishes off a bring-up or teardown a killed daemon left half
    // done, and adopts a tunnel this daemon brought up before a restart.
    QCoro::Task<> startPolling();

signals:
    void stageChanged(lumivane::tunneld::TunnelStage stage);
    void dnsChanged();

private:
    bool turnTaken() const { return m_queue.busy(); }
    DaemonError missingToolsFor(const TunnelConfig &config) const;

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
    // How names are looked up now: past the guard, marked, while it blocks; the system's way else.
    LookupRoute lookupRoute() const;
    // A start's work once it holds the turn and the name is free or ours: the old tunnel (if any)
    // replaced, the guard up, the new one brought up.
    QCoro::Task<DaemonError> replaceTunnel(TunnelConfig config, QByteArray digest, bool replacing, GuardSettings guard,
                                           OperationQueue::Place &place);
    void endStart(const DaemonError &error);

    // The bring-up, step by step (bring_up.cpp). Each step records what it is about to do, does
    // it, and reports back in `progress`; a failed step leaves its record for takeDown to undo.
    struct Progress;
    QCoro::Task<DaemonError> bringUp(TunnelConfig config, QByteArray digest, Prepared prepared, quint32 mark);
    bool recordStep(Progress &progress, const QString &step);
    QCoro::Task<bool> linkStep(Progress &progress);
    QCoro::Task<bool> deviceStep(Progress &progress, const Prepared &prepared);
    bool addressesStep(Progress &progress, const TunnelConfig &config, int pathMtu, bool withIpv6);
    QCoro::Task<bool> routesStep(Progress &progress, QList<Prefix> mainRoutes, QList<int> fullFamilies);
    bool rulesStep(Progress &progress, const QList<int> &fullFamilies);
    bool firewallStep(Progress &progress, const QList<int> &fullFamilies);
    QCoro::Task<bool> dnsStep(Progress &progress, const TunnelConfig &config, bool takesAllTraffic);
    bool splitStep(Progress &progress, const TunnelConfig &config);
    // `keepExclusions`: the tunnel is being replaced, and its excluded processes stay excluded.
    QCoro::Task<QString> takeDown(OwnedTunnel owned, bool keepExclusions = false);
    QCoro::Task<> clearLeftovers();

    void loadOwnership();
    QCoro::Task<> verifyOwnership();
    // From a record that cannot be read: what of our name carries our marks.
    QCoro::Task<OwnedTunnel> salvageOwnership();
    QString record(const OwnedTunnel &owned);
    bool ownTunnelUp() const;
    void attachDevice();

    QCoro::Task<> poll();

    // Watching and recovery.
    void startWatching();
    void stopWatching();
    void onNetworkChanged(NetworkWatch::Changes what);
    void repairRulesAndRoutes();
    QCoro::Task<> repairRoutes();
    void followPathToNode();
    void judge(const DeviceStatus &status);
    // The peer's endpoint is one the guard refuses the tunnel's packets to (it roamed there).
    bool refusedByGuard(const PeerStatus &peer) const;
    QCoro::Task<> recover();
    void endRecovery();
    std::chrono::milliseconds monotonicNow() const;
    QCoro::Task<bool> hasRouteToEndpoint() override;
    QCoro::Task<bool> resetEndpoints() override;
    bool userspace() const override;
    QCoro::Task<bool> rebindListenPort() override;
    bool ownWireguardGoServes() const;
    QCoro::Task<> prodHandshake() override;
    QCoro::Task<PeerLife> peerLife() override;
    QCoro::Task<bool> rebuild() override;
    bool tunnelPresent() const override { return ownTunnelUp(); }
    QString journalPath() const;
    QString keptConfigPath() const;
    // The configuration that runs, in memory and kept on disk for a daemon started after a crash.
    void keepConfig(const TunnelConfig &config, const QByteArray &digest);
    void forgetConfig();
    // At start: the kept configuration of the tunnel the user still wants, when it can be trusted.
    void restoreKeptConfig();
    LinkPaths linkPaths() const;
    void publish();
    // Ends the sign-in window (if open) and brings the tunnel back.
    void closePortalWindow(const char *why);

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
    bool m_recordDamaged = false;     // there is a record, and it cannot be read
    std::unique_ptr<WireguardDevice> m_device;
    GuardKeeper m_guard;
    TunnelDns m_dns;
    SplitTunnel m_split;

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
    bool m_outlasting = false; // the recovery has run past its budget
    qint64 m_lastRepair = 0;
    bool m_repairQueued = false;
    bool m_repairingRoutes = false; // a look at our routes is under way, aside from the loop
    bool m_repairRoutesAgain = false; // and another change came meanwhile

    QTimer m_portalTimer; // runs while a sign-in window is open

    OperationQueue m_queue;
};

} // namespace lumivane::tunneld
