#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <exception>
#include <optional>

namespace lumivane {

enum class TunnelStage;

class Catalogue;
class Provisioning;
class Telemetry;
class VpnProvider;
class WireguardNotifier;
struct TunnelOutcome;

// The connection to the selected node: connect and disconnect through one-operation tunnel
// controllers, the status text from stage polling, and a change of location.
class Connection : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY isConnectingChanged)

public:
    // Speed sampling follows the status; the catalogue names the node; provisioning gets the
    // configuration. All three outlive this object.
    Connection(Catalogue *catalogue, Provisioning *provisioning, Telemetry *telemetry, QObject *parent = nullptr);

    QString connectionStatus() const { return m_connectionStatus; }
    bool isConnecting() const { return m_isConnecting; }
    bool isConnected() const;
    VpnProvider *vpnProvider() const { return m_vpnProvider; }

    // Registers this device on the node, gets its configuration (or the stored fallback) and
    // launches the tunnel start without waiting for the tunnel to come up (connect.cpp).
    QCoro::Task<void> connectToWireguard(QString nodeDomain);
    // With a screen, asks the user first; without one, disconnects at once (disconnect.cpp).
    QCoro::Task<void> disconnectWireguard(QObject *context = nullptr);
    // (Re)starts stage polling: each period, one `getConnectionStage()` (stage_polling.cpp).
    void startGettingStage();
    // One polling step: the connection status text from the VPN provider's last stage, with
    // speed sampling started on entering "Connected" and stopped at "Disconnected" and "Error".
    QString getConnectionStage();
    // A stage the tunnel service pushed: it reaches the VPN provider, and when the provider's status
    // then differs from the text shown, the text follows at once instead of at the next tick.
    void takePushedStage(TunnelStage stage);
    // Stores the chosen location and sub-server, closes `context` (the list screen), and
    // connects to the chosen node, disconnecting first when connected (location_change.cpp).
    QCoro::Task<void> changeServerAndSubServer(int serverIndex, int subServerIndex, QObject *context = nullptr);

signals:
    void connectionStatusChanged();
    void isConnectingChanged();
    // The holder announces a change (MainProvider::changed), whether or not a value changed.
    void announced();

private:
    void setStatus(const QString &status);
    // The status text from the VPN provider's current status, with its speed-sampling side
    // effects and an announcement: the part of a tick after its refresh has been started.
    QString showProviderStatus();
    // A polling step that failed: "Disconnected", sampling stopped, announced.
    QString showFailure();
    void setConnecting(bool connecting);
    // While a change of location lets the old connection go: the status reads "Disconnecting".
    void setLeaving(bool leaving);
    // A tunnel controller for one operation. The newest stays until the next one replaces it,
    // since its stage listener records the connection once the tunnel is up.
    WireguardNotifier *newTunnelController();
    void tunnelOperationDone(WireguardNotifier *controller);
    QCoro::Task<void> startTunnel(QPointer<WireguardNotifier> controller, QString address, QString server, QString config);
    // A start or stop that failed in the end, told to the user.
    void reportTunnelFailure(const QString &title, const TunnelOutcome &failure, bool stopping);
    // An error's text for the log, with any secret it quotes redacted.
    static QString failureText(const std::exception &error);

    Catalogue *m_catalogue;
    Provisioning *m_provisioning;
    Telemetry *m_telemetry;
    VpnProvider *m_vpnProvider;
    QString m_connectionStatus = QStringLiteral("Disconnected");
    bool m_isConnecting = false;
    bool m_leaving = false;
    QPointer<QTimer> m_stageTimer;
    // Stages the tunnel service pushes reach the VPN provider at once, so that a tick shows the
    // tunnel as it is rather than as the refresh a period earlier found it. Not from the start of a
    // connect until its first refreshing tick, which shows what the refresh before the connect left.
    bool m_takePushedStages = true;
    // The newest push of that span, taken right after the stale tick has shown its status.
    std::optional<TunnelStage> m_heldPush;
    QPointer<WireguardNotifier> m_newestTunnelController;
    QList<QPointer<WireguardNotifier>> m_busyTunnelControllers;
};

// Asks from `context` whether to disconnect the VPN: true only for "Disconnect"; "Cancel" and a
// dismissal answer false.
QCoro::Task<bool> showWireguardDisconnectConfirmationDialog(QObject *context);

} // namespace lumivane
