#pragma once

#include "app/account/user_account.h"
#include "app/catalogue/catalogue.h"
#include "app/connection/connection.h"
#include "app/core/periods.h"
#include "app/core/snack_bar.h"
#include "app/provisioning/provisioning.h"
#include "app/telemetry/speed_feed.h"
#include "app/telemetry/telemetry.h"

#include <QCoroTask>
#include <QObject>
#include <QVariantMap>

#include <optional>

namespace lumivane {

class VpnProvider;

// The long-lived holder of the catalogue and selection, the connection status, the telemetry
// figures and the user's record. Each feature lives in its own collaborator (app/catalogue,
// app/provisioning, app/connection, app/telemetry, app/account); this class keeps their
// operations under one name for the screens. Each property is notified by its own feature's
// signal, so that a new speed figure does not re-evaluate the catalogue's bindings; every
// announcement of a change also emits `changed()`.
class MainProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY isConnectingChanged)
    Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY speedChanged)
    Q_PROPERTY(QString uploadSpeed READ uploadSpeed NOTIFY speedChanged)
    Q_PROPERTY(QString publicIp READ publicIp NOTIFY publicIpChanged)
    Q_PROPERTY(int selectedServerIndex READ selectedServerIndex NOTIFY selectionChanged)
    Q_PROPERTY(int selectedSubServerIndex READ selectedSubServerIndex NOTIFY selectionChanged)
    Q_PROPERTY(lumivane::ServerListModel *serverList READ serverList CONSTANT)
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY serversChanged)
    Q_PROPERTY(QString selectedServerName READ selectedServerName NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedServerImage READ selectedServerImage NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedSubServerName READ selectedSubServerName NOTIFY selectionChanged)

public:
    using Periods = ConnectionPeriods;
    using AccountDeletionDialogs = lumivane::AccountDeletionDialogs;

    explicit MainProvider(QObject *parent = nullptr);
    ~MainProvider() override;

    Catalogue *catalogue() const { return m_catalogue; }
    Provisioning *provisioning() const { return m_provisioning; }
    Telemetry *telemetry() const { return m_telemetry; }
    Connection *connection() const { return m_connection; }
    UserAccount *account() const { return m_account; }

    const ServerModel &servers() const { return m_catalogue->servers(); }
    const QList<Server> &shownServers() const { return m_catalogue->shownServers(); }
    ServerListModel *serverList() const { return m_catalogue->serverList(); }
    bool hasServers() const { return m_catalogue->hasServers(); }
    int selectedServerIndex() const { return m_catalogue->selectedServerIndex(); }
    int selectedSubServerIndex() const { return m_catalogue->selectedSubServerIndex(); }
    QString selectedServerName() const { return m_catalogue->selectedServerName(); }
    QString selectedServerImage() const { return m_catalogue->selectedServerImage(); }
    QString selectedSubServerName() const { return m_catalogue->selectedSubServerName(); }
    QString connectionStatus() const { return m_connection->connectionStatus(); }
    bool isConnecting() const { return m_connection->isConnecting(); }
    QString downloadSpeed() const { return m_telemetry->downloadSpeed(); }
    QString uploadSpeed() const { return m_telemetry->uploadSpeed(); }
    QString publicIp() const { return m_telemetry->publicIp(); }
    const Json &userData() const { return m_account->userData(); }
    VpnProvider *vpnProvider() const { return m_connection->vpnProvider(); }

    // The one hook through which holders raise a message for the user. It is logged; every title
    // but "Success" is a failure and shows in the frame's message bar, in the words `cause` gives.
    Q_INVOKABLE void showCustomSnackBar(const QString &title, const QString &message);
    void showCustomSnackBar(const QString &title, const QString &message, NoticeCause cause);

    // Sets up the VPN provider, starts stage polling and speed sampling, reads the device
    // information and the public IP. The home screen runs it each time it is made.
    QCoro::Task<void> init();

    // The catalogue (app/catalogue).
    QCoro::Task<void> pleaseGetServers() { return m_catalogue->pleaseGetServers(); }
    QCoro::Task<void> loadSelectedServer() { return m_catalogue->loadSelectedServer(); }
    Q_INVOKABLE void pleaseSearchServer(const QString &text) { m_catalogue->pleaseSearchServer(text); }
    Q_INVOKABLE QString getRandomServerDomain() { return m_catalogue->getRandomServerDomain(); }

    // Node provisioning (app/provisioning).
    QCoro::Task<bool> pleaseRegisterUserInVPS(QString nodeBaseUrl)
    {
        return m_provisioning->pleaseRegisterUserInVPS(std::move(nodeBaseUrl));
    }
    QCoro::Task<std::optional<QString>> getSelectedWireguardVPNConfig(QString nodeDomain)
    {
        return m_provisioning->getSelectedWireguardVPNConfig(std::move(nodeDomain));
    }
    QString generateStaticWireGuardConfig(const QString &server) { return Provisioning::generateStaticWireGuardConfig(server); }

    // Connecting (app/connection).
    QCoro::Task<void> connectToWireguard(QString nodeDomain) { return m_connection->connectToWireguard(std::move(nodeDomain)); }
    QCoro::Task<void> disconnectWireguard(QObject *context = nullptr) { return m_connection->disconnectWireguard(context); }
    void startGettingStage() { m_connection->startGettingStage(); }
    QString getConnectionStage() { return m_connection->getConnectionStage(); }
    QCoro::Task<void> changeServerAndSubServer(int serverIndex, int subServerIndex, QObject *context = nullptr)
    {
        return m_connection->changeServerAndSubServer(serverIndex, subServerIndex, context);
    }

    // Telemetry (app/telemetry). The fixed periods of connecting and telemetry; tests shorten them.
    static Periods periods() { return connectionPeriods(); }
    static void setPeriodsForTesting(const Periods &periods) { setConnectionPeriodsForTesting(periods); }
    void startSpeedMonitoring() { m_telemetry->startSpeedMonitoring(); }
    void stopSpeedMonitoring() { m_telemetry->stopSpeedMonitoring(); }
    bool isSpeedMonitoring() const { return m_telemetry->isSpeedMonitoring(); }
    QCoro::Task<QVariantMap> pleaseCheckNetworkSpeed() { return m_telemetry->pleaseCheckNetworkSpeed(); }
    static QPair<QString, QString> speedFigures(qint64 bytes, qint64 milliseconds)
    {
        return Telemetry::speedFigures(bytes, milliseconds);
    }
    // A new speed feed for the home screen, owned by `listener` when given.
    Q_INVOKABLE lumivane::SpeedStream *pleaseChatStream(QObject *listener = nullptr)
    {
        return m_telemetry->pleaseChatStream(listener);
    }
    QCoro::Task<void> getPublicIp() { return m_telemetry->getPublicIp(); }

    // The user's account (app/account).
    QCoro::Task<void> pleaseGetUser() { return m_account->pleaseGetUser(); }
    QCoro::Task<void> getDeviceID() { return m_account->getDeviceID(); }
    QCoro::Task<bool> signOut() { return m_account->signOut(); }
    QCoro::Task<bool> _processAccountDeletion(AccountDeletionDialogs dialogs)
    {
        return m_account->_processAccountDeletion(std::move(dialogs));
    }

signals:
    // Every announcement of a change, whatever changed.
    void changed();
    void connectionStatusChanged();
    void isConnectingChanged();
    void speedChanged();
    void publicIpChanged();
    void serversChanged();
    void selectionChanged();
    void userDataChanged();

private:
    Catalogue *m_catalogue;
    Provisioning *m_provisioning;
    Telemetry *m_telemetry;
    Connection *m_connection;
    UserAccount *m_account;
};

} // namespace lumivane
