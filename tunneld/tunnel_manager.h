#pragma once

#include "daemon_error.h"
#include "stage_rule.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace lumivane::tunneld {

struct ManagerOptions {
    QString stateDirectory = QStringLiteral("/run/lumivane/private");  // root-only, holds the config files
    QString wireguardRunDirectory = QStringLiteral("/var/run/wireguard");  // wireguard-go's control sockets
    QString interfaceName = QStringLiteral("wg0");
    StagePolicy policy;
    std::chrono::milliseconds pollInterval{1000};
};

// Owns the one tunnel: brings it up and down through wg-quick and keeps its stage in memory,
// refreshed by a once-a-second poll, so stage queries never start a process.
class TunnelManager : public QObject {
    Q_OBJECT
public:
    explicit TunnelManager(ManagerOptions options, QObject *parent = nullptr);

    // Returns an error text, or an empty string on success.
    QString prepareStateDirectory();
    DaemonError initialize(const QString &name);
    QCoro::Task<DaemonError> start(QString serverAddress, QString configText, QString providerId);
    QCoro::Task<DaemonError> stop();

    TunnelStage stage() const { return m_stage; }
    QString interfaceName() const { return m_interface; }
    // Tools wg-quick needs that are not installed; empty when all are there.
    QStringList missingTools() const;

    // First look at the system; also adopts a tunnel that is already up.
    QCoro::Task<> startPolling();

signals:
    void stageChanged(lumivane::tunneld::TunnelStage stage);

private:
    QCoro::Task<> poll();
    QCoro::Task<qint64> readLatestHandshake();
    QCoro::Task<> cleanupLeftovers();
    QCoro::Task<> removePolicyRules();
    QCoro::Task<> deleteInterface();
    QString configPath() const;
    QString writeConfigFile(const QString &text);
    QString tool(const QString &name) const;
    void publish();

    ManagerOptions m_options;
    QString m_interface;
    Operation m_operation = Operation::Idle;
    InterfaceObservation m_seen;
    qint64 m_upSince = 0;
    TunnelStage m_stage = TunnelStage::Disconnected;
    bool m_polling = false;
    QTimer m_pollTimer;
};

}  // namespace lumivane::tunneld
