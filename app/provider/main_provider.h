#pragma once

#include "app/model/server.h"
#include "app/storage/store_file.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace lumivane {

class VpnProvider;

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

} // namespace lumivane
