/*
 * Keeps the connection's state and the lifetime of the tunnel controllers that starts and stops
 * run on. The status text itself is the record of being connected, and setStatus() and
 * setConnecting() signal only real changes. Each operation takes a new controller from
 * newTunnelController() and hands it back to tunnelOperationDone(); between them they delete a
 * controller once it is neither busy nor the newest. A failed operation becomes a notice with its
 * secrets redacted.
 */
#include "app/connection/connection.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/core/snack_bar.h"
#include "app/shell/notices.h"
#include "app/vpn/vpn_provider.h"
#include "app/vpn/wireguard_notifier.h"

namespace lumivane {

Connection::Connection(Catalogue *catalogue, Provisioning *provisioning, Telemetry *telemetry, QObject *parent)
    : QObject(parent),
      m_catalogue(catalogue),
      m_provisioning(provisioning),
      m_telemetry(telemetry),
      m_vpnProvider(new VpnProvider(this))
{
    connect(TunnelService::instance(), &TunnelService::stagePushed, this, &Connection::takePushedStage);
}

QString Connection::failureText(const std::exception &error)
{
    return redactSecrets(QString::fromStdString(error.what()));
}

bool Connection::isConnected() const
{
    return m_connectionStatus == QLatin1String("Connected");
}

void Connection::setStatus(const QString &status)
{
    if (status == m_connectionStatus)
        return;
    m_connectionStatus = status;
    // Asked after the assignment, because isConnected() compares the stored text.
    if (isConnected())
        Notices::instance()->clearConnectionFailure(); // up again: whatever failed before is over
    emit connectionStatusChanged();
}

void Connection::setConnecting(bool connecting)
{
    if (connecting == m_isConnecting)
        return;
    // Ending the connect does not set this back to true; stage polling does that later.
    if (connecting)
        m_takePushedStages = false;
    m_isConnecting = connecting;
    emit isConnectingChanged();
}

void Connection::setLeaving(bool leaving)
{
    // Clearing the flag leaves the text at "Disconnecting" until the next setStatus().
    m_leaving = leaving;
    if (leaving)
        setStatus(QStringLiteral("Disconnecting"));
}

WireguardNotifier *Connection::newTunnelController()
{
    WireguardNotifier *previous = m_newestTunnelController;
    auto *controller = new WireguardNotifier(this);
    m_newestTunnelController = controller;
    m_busyTunnelControllers.append(controller);
    // An idle predecessor goes now; one still starting or stopping is left for
    // tunnelOperationDone() to delete when it finishes.
    if (previous && !m_busyTunnelControllers.contains(previous))
        previous->deleteLater();
    return controller;
}

void Connection::tunnelOperationDone(WireguardNotifier *controller)
{
    m_busyTunnelControllers.removeAll(controller);
    // A controller destroyed elsewhere leaves a null QPointer in the list, which is swept out
    // here.
    m_busyTunnelControllers.removeAll(nullptr);
    if (controller && controller != m_newestTunnelController)
        controller->deleteLater();
}

QCoro::Task<void> Connection::startTunnel(QPointer<WireguardNotifier> controller, QString address, QString server, QString config)
{
    const OwnerGuard owner(this);
    co_await controller->startVPN(address, server, config);
    if (owner.gone())
        co_return;
    // The outcome is read from the controller, which may itself have been destroyed during the
    // wait.
    if (controller && controller->failure())
        reportTunnelFailure(QStringLiteral("Connection Failed"), *controller->failure(), false);
    tunnelOperationDone(controller);
}

void Connection::reportTunnelFailure(const QString &title, const TunnelOutcome &failure, bool stopping)
{
    NoticeCause cause = noticeCauseOf(failure);
    // Only the general cause is changed for a stop; a more exact one is kept.
    if (stopping && cause == NoticeCause::TunnelFailed)
        cause = NoticeCause::TunnelStopFailed;
    raiseNotice({.title = title, .message = redactSecrets(failure.error), .cause = cause, .aboutConnection = true});
}

} // namespace lumivane
