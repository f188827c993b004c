#pragma once

#include "app/model/server.h"
#include "app/model/server_list_model.h"
#include "app/storage/store_file.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <functional>

namespace lumivane {

class VpnProvider;
class WireguardNotifier;
class MainProvider;

// ---- Connecting: the speed feed (main_provider_telemetry.cpp) ----
// Yields the provider's current speed figures, {"download", "upload"}, once a period from its
// creation on. Each listener makes its own; it ends with its parent.
class SpeedStream : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap latest READ latest NOTIFY yielded)
    Q_PROPERTY(bool hasYielded READ hasYielded NOTIFY yielded)
public:
    SpeedStream(MainProvider *provider, std::chrono::milliseconds period, QObject *parent = nullptr);

    QVariantMap latest() const { return m_latest; }
    bool hasYielded() const { return !m_latest.isEmpty(); }

signals:
    void yielded(const QVariantMap &speeds);

private:
    QPointer<MainProvider> m_provider;
    QTimer m_timer;
    QVariantMap m_latest;
};
// ---- end of the speed feed ----

// The long-lived holder of the catalogue and selection, the connection status, the telemetry
// figures and the user's record. It announces every change with `changed()`.
class MainProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY changed)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY changed)
    Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY changed)
    Q_PROPERTY(QString uploadSpeed READ uploadSpeed NOTIFY changed)
    Q_PROPERTY(QString publicIp READ publicIp NOTIFY changed)
    Q_PROPERTY(int selectedServerIndex READ selectedServerIndex NOTIFY changed)
    Q_PROPERTY(int selectedSubServerIndex READ selectedSubServerIndex NOTIFY changed)
public:
    explicit MainProvider(QObject *parent = nullptr);
    ~MainProvider() override;

    const ServerModel &servers() const { return m_servers; }
    const QList<Server> &shownServers() const { return m_shownServers; }
    int selectedServerIndex() const { return m_selectedServerIndex; }
    int selectedSubServerIndex() const { return m_selectedSubServerIndex; }
    QString connectionStatus() const { return m_connectionStatus; }
    bool isConnecting() const { return m_isConnecting; }
    QString downloadSpeed() const { return m_downloadSpeed; }
    QString uploadSpeed() const { return m_uploadSpeed; }
    QString publicIp() const { return m_publicIp; }
    const Json &userData() const { return m_userData; }
    VpnProvider *vpnProvider() const { return m_vpnProvider; }

    // The one hook through which holders raise a message for the user: it is only logged.
    Q_INVOKABLE void showCustomSnackBar(const QString &title, const QString &message);

    // ---- User data, sign-out and account deletion (main_provider_user.cpp) ----

    // Fetches the signed-in user's record into `userData`; failures are only logged.
    QCoro::Task<void> pleaseGetUser();
    // Reads the device information (nothing is kept) and announces a change.
    QCoro::Task<void> getDeviceID();
    // Clears the whole preferences store, signs out of Google, starts a guest session and opens
    // the sign-in screen as the only screen. False, with nothing else done, when the store could
    // not be cleared.
    QCoro::Task<bool> signOut();

    // What account deletion shows; the home screen provides it. Nothing is called once `screen`
    // is gone; missing hooks are skipped.
    struct AccountDeletionDialogs
    {
        QPointer<QObject> screen;
        std::function<void()> openProgress;
        std::function<void()> closeProgress;
        std::function<void(const QString &message)> showError; // the error dialog
        // Close the side menu, re-read the login status, open the success dialog.
        std::function<void()> accountDeleted;
    };
    // Deletes the account on the backend with the stored token; on success only "token" is
    // removed from the store. True when the account is gone.
    QCoro::Task<bool> _processAccountDeletion(AccountDeletionDialogs dialogs);

    // ---- end of user data ----

    // ---- Server catalogue: fetch and cache, selection, search, node resolution ----
    // (main_provider_catalogue.cpp)
    Q_PROPERTY(lumivane::ServerListModel *serverList READ serverList CONSTANT)
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY changed)
    Q_PROPERTY(QString selectedServerName READ selectedServerName NOTIFY changed)
    Q_PROPERTY(QString selectedServerImage READ selectedServerImage NOTIFY changed)
    Q_PROPERTY(QString selectedSubServerName READ selectedSubServerName NOTIFY changed)
public:
    // Loads the catalogue from the backend, caches it and restores it from the cache; restores
    // the stored selection after a successful fetch. Never fails; problems are logged.
    QCoro::Task<void> pleaseGetServers();
    // Takes the stored selected indices when both are stored.
    QCoro::Task<void> loadSelectedServer();
    // Narrows the shown list to the locations whose name contains `text` (any case); an empty
    // text shows the whole catalogue. Announces nothing; `serverList` resets.
    Q_INVOKABLE void pleaseSearchServer(const QString &text);
    // The domain of the selected sub-server's node, or the `fallbackNodeDomain` setting when the
    // selection gives no usable node.
    Q_INVOKABLE QString getRandomServerDomain();

    // The shown list, for the server list screen.
    ServerListModel *serverList() const { return m_serverList; }
    bool hasServers() const { return !m_servers.servers.isEmpty(); }
    // The selected location and sub-server for the home screen; empty when the indices do not fit.
    QString selectedServerName() const;
    QString selectedServerImage() const;
    QString selectedSubServerName() const;

private:
    // Makes `servers` the catalogue and the shown list that same list.
    void setCatalogue(QList<Server> servers);

    ServerListModel *m_serverList = new ServerListModel(this);

public:
    // ---- end of server catalogue ----

    // ---- Connecting: node provisioning (main_provider_provisioning.cpp) ----
public:
    // Asks the node at `nodeBaseUrl` ("http://<domain>:5000") to create this device's client.
    // True when the request was answered with JSON, whatever its status; false when "name" or
    // "pass" is not stored or the request failed.
    QCoro::Task<bool> pleaseRegisterUserInVPS(QString nodeBaseUrl);
    // This user's WireGuard configuration from the node at `nodeDomain` (a bare host name). When
    // the node answers 200 without a usable one, the fallback for that node, which is also
    // stored. Nothing when the node cannot be asked or answers another status.
    QCoro::Task<std::optional<QString>> getSelectedWireguardVPNConfig(QString nodeDomain);
    // The fallback configuration for `server`; empty (and logged) when the endpoint host taken
    // from `server` is not a plain host name or the fallback keys are not set.
    QString generateStaticWireGuardConfig(const QString &server);
    // ---- end of node provisioning ----

    // ---- Connecting: telemetry (main_provider_telemetry.cpp) ----
public:
    // The fixed periods of connecting and telemetry; tests shorten them.
    struct Periods
    {
        std::chrono::milliseconds stagePolling{500};
        std::chrono::milliseconds speedSampling{3000};
        std::chrono::milliseconds speedFeed{300};
        std::chrono::milliseconds serverChangePause{1000};
    };
    static Periods periods();
    static void setPeriodsForTesting(const Periods &periods);

    // (Re)starts speed sampling: each period, one sample while the status is "Connected".
    void startSpeedMonitoring();
    // Stops speed sampling; the last figures stay.
    void stopSpeedMonitoring();
    bool isSpeedMonitoring() const { return m_speedTimer && m_speedTimer->isActive(); }
    // Times one download of the speed probe. Answers {"download", "upload"}, texts with one
    // decimal; "0" and "0", with nothing changed, when the probe does not answer 200.
    QCoro::Task<QVariantMap> pleaseCheckNetworkSpeed();
    // The figures of a probe of `bytes` that took `milliseconds`: kilobytes per second times 8/3,
    // and that plus 136.3, each with one decimal.
    static QPair<QString, QString> speedFigures(qint64 bytes, qint64 milliseconds);
    // A new speed feed for the home screen, owned by `listener` when given.
    Q_INVOKABLE lumivane::SpeedStream *pleaseChatStream(QObject *listener = nullptr);
    // Fetches the public IP text; a failure leaves it as it was. Announces a change in any case.
    QCoro::Task<void> getPublicIp();
    // ---- end of telemetry ----

    // ---- Connecting: connect, disconnect, stage polling (main_provider_connection.cpp) ----
public:
    // Sets up the VPN provider, starts stage polling and speed sampling, reads the device
    // information and the public IP. The home screen runs it each time it is made.
    QCoro::Task<void> init();
    // Registers this device on the node, gets its configuration (or the stored fallback) and
    // launches the tunnel start without waiting for the tunnel to come up.
    QCoro::Task<void> connectToWireguard(QString nodeDomain);
    // With a screen, asks the user first; without one, disconnects at once.
    QCoro::Task<void> disconnectWireguard(QObject *context = nullptr);
    // (Re)starts stage polling: each period, one `getConnectionStage()`.
    void startGettingStage();
    // One polling step: the connection status text from the VPN provider's last stage, with
    // speed sampling started on entering "Connected" and stopped at "Disconnected" and "Error".
    QString getConnectionStage();
    // Stores the chosen location and sub-server, closes `context` (the list screen), and
    // connects to the chosen node, disconnecting first when connected.
    QCoro::Task<void> changeServerAndSubServer(int serverIndex, int subServerIndex, QObject *context = nullptr);

private:
    // A tunnel controller for one operation. The newest stays until the next one replaces it,
    // since its stage listener records the connection once the tunnel is up.
    WireguardNotifier *newTunnelController();
    void tunnelOperationDone(WireguardNotifier *controller);
    QCoro::Task<void> startTunnel(QPointer<WireguardNotifier> controller, QString address, QString server, QString config);

    QPointer<WireguardNotifier> m_newestTunnelController;
    QList<QPointer<WireguardNotifier>> m_busyTunnelControllers;

public:
    // ---- end of connect, disconnect, stage polling ----

signals:
    void changed();

private:
    ServerModel m_servers;
    QList<Server> m_shownServers;
    int m_selectedServerIndex = 0;
    int m_selectedSubServerIndex = 0;
    QString m_connectionStatus = QStringLiteral("Disconnected");
    bool m_isConnecting = false;
    QString m_downloadSpeed = QStringLiteral("0");
    QString m_uploadSpeed = QStringLiteral("0");
    QString m_publicIp;
    Json m_userData = Json::object();
    QPointer<QTimer> m_stageTimer;
    QPointer<QTimer> m_speedTimer;
    VpnProvider *m_vpnProvider;
};

// ---- Connecting: the disconnect confirmation (main_provider_connection.cpp) ----
// Asks from `context` whether to disconnect the VPN: true only for "Disconnect"; "Cancel" and a
// dismissal answer false.
QCoro::Task<bool> showWireguardDisconnectConfirmationDialog(QObject *context);
// ---- end of the disconnect confirmation ----

} // namespace lumivane
