// Stage polling: the status text the home screen shows, from the VPN provider's last stage.
#include "app/connection/connection.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/periods.h"
#include "app/telemetry/telemetry.h"
#include "app/vpn/vpn_provider.h"

namespace lumivane {
namespace {

const QString kConnected = QStringLiteral("Connected");
const QString kDisconnected = QStringLiteral("Disconnected");
const QString kConnecting = QStringLiteral("Connecting");

QString textOf(ConnectionStatus status)
{
    switch (status) {
    case ConnectionStatus::disconnected:
        return kDisconnected;
    case ConnectionStatus::connecting:
        return kConnecting;
    case ConnectionStatus::connected:
        return kConnected;
    case ConnectionStatus::disconnecting:
        return QStringLiteral("Disconnecting");
    case ConnectionStatus::error:
        break;
    }
    return QStringLiteral("Error");
}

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
    if (m_isConnecting || m_leaving) {
        setStatus(m_leaving ? QStringLiteral("Disconnecting") : kConnecting);
        emit announced();
        return m_connectionStatus;
    }
    try {
        // The refresh answers later: each tick shows what the previous one left.
        m_vpnProvider->getStageFromVPN();
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error getting connection stage: ") + failureText(error));
        return showFailure();
    }
    m_takePushedStages = true;
    const QString shown = showProviderStatus();
    if (m_heldPush) {
        // Pushed while this tick still had to show the status from before the connect.
        const TunnelStage held = *m_heldPush;
        m_heldPush.reset();
        takePushedStage(held);
    }
    return shown;
}

void Connection::takePushedStage(TunnelStage stage)
{
    if (!m_takePushedStages) {
        m_heldPush = stage;
        return;
    }
    m_vpnProvider->takePushedStage(stage);
    // Shown now rather than up to a period later; the polling itself goes on as it was. Compared
    // with the text shown, not with the status before the push: a refresh may have brought the
    // same news a moment earlier, and it waits for a tick.
    if (!m_isConnecting && !m_leaving && textOf(m_vpnProvider->status()) != m_connectionStatus)
        showProviderStatus();
}

QString Connection::showProviderStatus()
{
    try {
        const ConnectionStatus status = m_vpnProvider->status();
        const QString previous = m_connectionStatus;
        setStatus(textOf(status));
        switch (status) {
        case ConnectionStatus::disconnected:
        case ConnectionStatus::error:
            m_telemetry->stopSpeedMonitoring();
            break;
        case ConnectionStatus::connected:
            if (previous != kConnected)
                m_telemetry->startSpeedMonitoring();
            break;
        case ConnectionStatus::connecting:
        case ConnectionStatus::disconnecting:
            break;
        }
        // Connections kept open from before the tunnel came up (or went down) still take the old
        // path; requests after the change must open new ones, or the public IP shown is stale.
        if ((previous == kConnected) != (m_connectionStatus == kConnected))
            renewNetworkConnections();
        emit announced();
        return m_connectionStatus;
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error getting connection stage: ") + failureText(error));
    }
    return showFailure();
}

QString Connection::showFailure()
{
    setStatus(kDisconnected);
    m_telemetry->stopSpeedMonitoring();
    emit announced();
    return m_connectionStatus;
}

} // namespace lumivane
