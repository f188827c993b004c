#pragma once

// client/: what the host links to reach the daemon: one connection to its socket, calls that
// always end in an answer or a coded failure, stages pushed to subscribers. It knows only the
// protocol (service/protocol.h) and the stages, nothing of the daemon's inside.

#include "service/daemon_error.h"
#include "tunnel/tunnel_stage.h"

#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

class QLocalSocket;

namespace lumivane::detail {
// Lets pending calls sleep until an answer or a disconnect arrives.
class ClientWakeup : public QObject
{
    Q_OBJECT
signals:
    void wake();
};
} // namespace lumivane::detail

// Outcome of one call on the tunnel daemon. Every failure, including an unreachable daemon, has a
// code to decide on and a text to show.
struct TunnelReply
{
    QString error; // empty on success
    lumivane::tunneld::ErrorCode code = lumivane::tunneld::ErrorCode::None;
    // currentStage() and subscribe(): the stage the daemon reports.
    lumivane::tunneld::TunnelStage stage = lumivane::tunneld::TunnelStage::Disconnected;
    // currentStage(): seconds since the tunnel's latest handshake; none before the first.
    std::optional<qint64> handshakeAgeSeconds;
    // currentStage(): who handles the machine's DNS ("systemd-resolved", "NetworkManager",
    // "resolvconf", "resolv.conf"; empty when the daemon did not say), and whether the tunnel's
    // DNS is set through it now.
    QString dnsManager;
    bool dnsThroughTunnel = false;
    // setExcludedApps() and exclusions(): what is outside the tunnel for this user.
    struct Exclusions
    {
        bool available = false;
        QString reason; // why not, when not available
        QStringList apps;
        int scopes = 0;
        int processes = 0;
    };
    std::optional<Exclusions> exclusions;
    // currentStage(): seconds left of the network's sign-in window, 0 while closed;
    // portalWindow(): the same after the request.
    int portalSecondsLeft = 0;
    // checkNetwork(): NetworkManager's word ("full", "portal", ...; empty without one), and
    // whether the page answered, with its HTTP status.
    QString networkManager;
    bool probeReached = false;
    int probeStatus = 0;

    bool ok() const { return code == lumivane::tunneld::ErrorCode::None; }
};

// What guards the user's traffic while a tunnel is wanted up: the kill switch ("auto": block
// everything outside the tunnel when it routes all traffic; "off") and whether the local networks
// stay reachable.
struct TunnelGuard
{
    QString killSwitch = QStringLiteral("auto");
    bool allowLan = false;
};

// Client of lumivane-tunneld. Connects on first use and again after the daemon went away; calls
// may overlap, answers are matched by id. The object must outlive the calls made on it.
class TunnelDaemonClient : public QObject
{
    Q_OBJECT
public:
    explicit TunnelDaemonClient(QString socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~TunnelDaemonClient() override;

    // LUMIVANE_TUNNELD_SOCKET when set, else /run/lumivane/tunneld.sock.
    static QString defaultSocketPath();
    QString socketPath() const { return m_socketPath; }

    QCoro::Task<TunnelReply> initialize(QString name);
    // The request that changes the guard of the tunnel that is up or coming up.
    static constexpr const char *kOpSetGuard = "setGuard";

    // `excludedApps`: the desktop IDs left outside the tunnel, as setExcludedApps() takes them.
    QCoro::Task<TunnelReply> start(QString serverAddress, QString config, QString providerId, TunnelGuard guard = {},
                                   std::optional<QStringList> excludedApps = std::nullopt);
    QCoro::Task<TunnelReply> setGuard(TunnelGuard guard);
    // While the guard blocks, lets the requests for a configuration reach `node` (or, with `open`
    // false, no longer).
    QCoro::Task<TunnelReply> allowProvisioning(QString node, bool open);
    // The sign-in window of a network that wants a page seen first: opened or renewed (`open`),
    // or closed; and the daemon's own look at a plain http page outside the tunnel.
    QCoro::Task<TunnelReply> portalWindow(bool open);
    QCoro::Task<TunnelReply> checkNetwork(QString url = {});
    QCoro::Task<TunnelReply> stop();
    // Applications outside the tunnel (this user's own processes only).
    QCoro::Task<TunnelReply> excludeProcess(qint64 pid);
    QCoro::Task<TunnelReply> setExcludedApps(QStringList desktopIds);
    QCoro::Task<TunnelReply> exclusions();
    QCoro::Task<TunnelReply> currentStage();
    // Asks for stage pushes (see stageChanged); kept across reconnects. Answers the stage now.
    QCoro::Task<TunnelReply> subscribe();

    // How long a start or stop may take before it counts as failed; other calls get a few seconds.
    void setLongCallTimeout(std::chrono::milliseconds timeout) { m_longTimeout = timeout; }

signals:
    // Every stage the daemon reports after subscribe().
    void stageChanged(lumivane::tunneld::TunnelStage stage);

private:
    using Json = nlohmann::ordered_json;
    QCoro::Task<TunnelReply> call(Json request, std::chrono::milliseconds timeout);
    // A failed reply when no connection can be had (with the daemon's refusal, if it gave one).
    QCoro::Task<TunnelReply> ensureConnected();
    // The daemon's refusal on the connection of that generation, as a reply; none if it gave none.
    std::optional<TunnelReply> refusalOf(quint64 generation) const;
    void readLines();
    void dropConnection();

    QString m_socketPath;
    QLocalSocket *m_socket = nullptr;
    QByteArray m_buffer;
    qint64 m_nextId = 1;
    qint64 m_resubscribeId = 0;
    quint64 m_generation = 0; // bumps on each disconnect, so waiting calls notice
    // The daemon said it closes the connection as idle: calls still waiting then were never read.
    bool m_closingAsIdle = false;
    std::optional<quint64> m_idleClosedGeneration;
    QSet<qint64> m_pending;
    QHash<qint64, Json> m_answers;
    lumivane::detail::ClientWakeup m_wakeup;
    QString m_refusal; // what the daemon said before closing on us, if anything
    lumivane::tunneld::ErrorCode m_refusalCode = lumivane::tunneld::ErrorCode::Refused;
    // What the daemon said before it closed a connection, by the connection's generation: calls
    // overlap, so one that waited on an older connection must not read a newer one's refusal.
    struct Refusal
    {
        QString text;
        lumivane::tunneld::ErrorCode code;
    };
    QHash<quint64, Refusal> m_refusals;
    bool m_subscribed = false;
    std::chrono::milliseconds m_longTimeout{60000};
};
