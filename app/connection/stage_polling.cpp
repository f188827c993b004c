// Stage polling: the status text the home screen shows, from the VPN provider's last stage.
#include "app/connection/connection.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/periods.h"
#include "app/telemetry/telemetry.h"
#include "app/vpn/vpn_provider.h"

#include <QNetworkAccessManager>

namespace lumivane {
namespace {

const QString kConnected = QStringLiteral("Connected");
const QString kDisconnected = QStringLiteral("Disconnected");
const QString kConnecting = QStringLiteral("Connecting");

} // namespace

void Connection::startGettingStage()
{
    if (m_stageTimer) {
        m_stageTimer->stop(); // a stopped timer cannot tick before it is gone
        m_stageTimer->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setInterval(connectionPeriods().stagePolling);
    connect(timer, &QTimer::timeout, this, [this] { getConnectionStage(); });
    timer->start();
    m_stageTimer = timer;
}

QString Connection::getConnectionStage()
{
    try {
        if (m_isConnecting) {
            setStatus(kConnecting);
            emit announced();
            return m_connectionStatus;
        }
        // The refresh answers later: each tick shows what the previous one left.
        m_vpnProvider->getStageFromVPN();
        const ConnectionStatus status = m_vpnProvider->status();
        m_takePushedStages = true;
        const QString previous = m_connectionStatus;
        switch (status) {
        case ConnectionStatus::disconnected:
            setStatus(kDisconnected);
            m_telemetry->stopSpeedMonitoring();
            break;
        case ConnectionStatus::connecting:
            setStatus(kConnecting);
            break;
        case ConnectionStatus::connected:
            setStatus(kConnected);
            if (previous != kConnected)
                m_telemetry->startSpeedMonitoring();
            break;
        case ConnectionStatus::disconnecting:
            setStatus(QStringLiteral("Disconnecting"));
            break;
        case ConnectionStatus::error:
            setStatus(QStringLiteral("Error"));
            m_telemetry->stopSpeedMonitoring();
            break;
        }
        // Connections kept open from before the tunnel came up (or went down) still take the old
        // path; requests after the change must open new ones, or the public IP shown is stale.
        if ((previous == kConnected) != (m_connectionStatus == kConnected))
            networkManager()->clearConnectionCache();
        emit announced();
        return m_connectionStatus;
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error getting connection stage: ") + failureText(error));
    }
    setStatus(kDisconnected);
    m_telemetry->stopSpeedMonitoring();
    emit announced();
    return m_connectionStatus;
}

} // namespace lumivane
