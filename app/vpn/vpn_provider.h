#pragma once

#include "app/vpn/ikev2_engine.h"
#include "app/vpn/tunnel_service.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QTimer;

namespace lumivane {

enum class ConnectionStatus { disconnected, connecting, connected, disconnecting, error };

// Mirrors the tunnel service's stage as a ConnectionStatus, and drives the IKEv2 connection:
// its settings, the reconnect after an error, the connect time and a short history.
// Every operation catches its failures; `changed()` announces each change.
class VpnProvider : public QObject
{
    Q_OBJECT
public:
    static constexpr int kHistoryLimit = 20;
    // A reconnect waits this long after the last error; each new error starts the wait again.
    static constexpr std::chrono::milliseconds kReconnectDelay{1000};

    // Starts `_initialize` at once without waiting for it.
    explicit VpnProvider(QObject *parent = nullptr);
    ~VpnProvider() override;

    ConnectionStatus status() const { return m_status; }
    // The tunnel service has been bringing the tunnel back for longer than its budget.
    bool stillTrying() const { return m_stillTrying; }
    QString serverAddress() const { return m_serverAddress; }
    QString serverName() const { return m_serverName; }
    bool autoReconnect() const { return m_autoReconnect; }
    bool killSwitch() const { return m_killSwitch; }
    QString ikev2Username() const { return m_ikev2Username; }
    bool reconnectPending() const;
    const IKEv2Engine &engine() const { return *m_engine; }

    QCoro::Task<void> initializeVpn();
    // Reads the tunnel's stage and maps it. Polling starts it twice a second without waiting: a
    // query the service does not answer ends after TunnelService::kStageTimeLimit, changing nothing.
    QCoro::Task<void> getStageFromVPN();
    // A stage the service pushed, taken as a stage report at once. A refresh asked before it and
    // answered after it is older than the push and changes nothing.
    void takePushedStage(TunnelStage stage);
    QCoro::Task<bool> setKillSwitch();
    QCoro::Task<bool> connectTheIKEAV2(QString serverAddress, QString serverName);
    QCoro::Task<bool> pleasedisconnectIKEAV2();
    QCoro::Task<void> saveConnectionToHistory(QString server, QString timestamp);

signals:
    void changed();

private:
    QCoro::Task<void> _initialize();
    QCoro::Task<void> _loadSettings();
    void applyStage(TunnelStage stage);
    void _handleConnectionError();
    QCoro::Task<void> reconnectAfterError();

    std::unique_ptr<IKEv2Engine> m_engine;
    ConnectionStatus m_status = ConnectionStatus::disconnected;
    bool m_stillTrying = false;
    QString m_serverAddress;
    QString m_serverName;
    QTimer *m_reconnectTimer; // one-shot; idle when no reconnect is pending
    bool m_autoReconnect = true;
    bool m_killSwitch = false;
    QString m_ikev2Username;
    QString m_ikev2Password;
    quint64 m_pushedStages = 0; // counts pushes, so that a refresh can tell one came in meanwhile
};

} // namespace lumivane
