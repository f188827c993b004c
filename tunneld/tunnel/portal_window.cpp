#include "tunnel/tunnel_manager.h"

#include "tunnel/manager_support.h"
#include "system/marked_lookup.h"
#include "system/network_manager_link.h"
#include "system/portal_probe.h"

#include <QFile>
#include <QPointer>
#include <QUrl>

// The manager's side of a network that wants a sign-in page seen first: the window in which the
// guard lets the page through, with the tunnel down meanwhile (its routes would take the page
// into a tunnel that the network does not carry yet), and the daemon's own look at a page.

namespace lumivane::tunneld {

namespace {

// The network's own resolvers once our DNS is gone: the ones from before the tunnel, then what
// resolv.conf (or, behind a local stub, systemd-resolved) names now.
QList<QHostAddress> networkResolvers(QList<QHostAddress> known, const QStringList &tunnelDns)
{
    for (const QHostAddress &address : machineResolvers(tunnelDns)) {
        if (!known.contains(address))
            known << address;
    }
    return known;
}

} // namespace

QCoro::Task<TunnelManager::PortalWindowAnswer> TunnelManager::portalWindow(bool open, uid_t requester)
{
    if (!open) {
        closePortalWindow("on request");
        co_return {};
    }
    const auto refusal = [this]() -> QString {
        if (!m_guard.blocksAll())
            return QStringLiteral("nothing blocks this network: the kill switch does not hold the traffic now");
        if (!m_config)
            return QStringLiteral("this tunnel's configuration is not known to the tunnel service: connect again first");
        return {};
    };
    if (const QString refused = refusal(); !refused.isEmpty())
        co_return {DaemonError{ErrorCode::Refused, refused}, 0};
    const std::unique_ptr<OperationQueue::Place> place = m_queue.join(OperationQueue::Kind::Change, requester);
    if (!place)
        co_return {lineFull(), 0};
    QPointer<TunnelManager> self(this);
    const bool served = co_await place->turn();
    if (!self || !served)
        co_return {DaemonError{ErrorCode::Internal, QStringLiteral("the tunnel service is shutting down")}, 0};
    if (const QString refused = refusal(); !refused.isEmpty())
        co_return {DaemonError{ErrorCode::Refused, refused}, 0};

    const bool renewing = m_portalTimer.isActive();
    if (!renewing) {
        // The ladder would bring the tunnel back in the middle of the sign-in.
        endRecovery();
        stopWatching();
        if (m_owned) {
            qCInfo(lcTunnel).noquote() << "taking tunnel" << m_interface << "down for a sign-in to the network";
            if (const QString failure = co_await takeDown(*m_owned, true); !failure.isEmpty()) {
                qCWarning(lcTunnel).noquote() << "could not take the tunnel down for a sign-in:" << failure;
                if (self)
                    recover();
                co_return {DaemonError{ErrorCode::Internal, QStringLiteral("could not take the tunnel down: ") + failure}, 0};
            }
            if (!self)
                co_return {};
        }
        m_seen = {ownTunnelUp(), 0};
        publish();
    }
    const QList<QHostAddress> resolvers = networkResolvers(m_guard.inputs().resolvers, m_config->dns);
    if (const QString failure = m_guard.openPortalWindow(resolvers, m_options.portalWindow); !failure.isEmpty()) {
        if (!renewing)
            recover();
        co_return {DaemonError{ErrorCode::Internal, failure}, 0};
    }
    m_portalTimer.start(m_options.portalWindow);
    QStringList names;
    for (const QHostAddress &resolver : resolvers)
        names << resolver.toString();
    qCInfo(lcTunnel).noquote() << (renewing ? "sign-in window renewed:" : "sign-in window open:") << m_options.portalWindow.count()
                               << "s, DNS to" << (names.isEmpty() ? QStringLiteral("no resolver") : names.join(u' '));
    co_return {DaemonError(), m_guard.portalSecondsLeft()};
}

void TunnelManager::closePortalWindow(const char *why)
{
    if (!m_portalTimer.isActive() && m_guard.portalSecondsLeft() == 0) {
        if (const QString failure = m_guard.closePortalWindow(); !failure.isEmpty())
            qCWarning(lcTunnel).noquote() << failure;
        return;
    }
    m_portalTimer.stop();
    qCInfo(lcTunnel).noquote() << "sign-in window closed" << why;
    if (const QString failure = m_guard.closePortalWindow(); !failure.isEmpty())
        qCWarning(lcTunnel).noquote() << failure;
    if (m_config && m_guard.wantsConnected() && !ownTunnelUp())
        recover();
    publish();
}

QCoro::Task<TunnelManager::NetworkCheck> TunnelManager::checkNetwork(QString url)
{
    NetworkCheck check;
    const QUrl parsed(url, QUrl::StrictMode);
    if (!url.isEmpty() &&
        (!parsed.isValid() || parsed.scheme() != QLatin1String("http") || parsed.host().isEmpty() || url.size() > 2000)) {
        check.error = {ErrorCode::Refused, QStringLiteral("checkNetwork needs a plain http:// URL")};
        co_return check;
    }
    QPointer<TunnelManager> self(this);
    // NetworkManager's check is not marked: while the guard blocks outside a sign-in window it can
    // only fail, so then only "portal" (from before the block) still says something. In a window
    // its check passes like the page does, and is asked for at once.
    const bool window = m_portalTimer.isActive();
    const QString manager = co_await networkManagerConnectivity(window);
    if (!self)
        co_return {};
    if (window || !m_guard.blocksAll() || manager == QLatin1String("portal"))
        check.networkManager = manager;
    if (url.isEmpty())
        co_return check;
    check.probed = true;
    const quint16 port = quint16(parsed.port(80));
    QHostAddress address(parsed.host());
    if (address.isNull()) {
        const QString host = parsed.host().contains(u':') ? u'[' + parsed.host() + u']' : parsed.host();
        const QString hostAndPort = host + u':' + QString::number(port);
        const LookupRoute route = lookupRoute();
        const Endpoint resolved = co_await resolveEndpoint(hostAndPort, route);
        if (!self)
            co_return {};
        if (resolved.isNull())
            co_return check;
        address = resolved.address;
    }
    // Marked, it takes the way outside the tunnel; past the guard only to this address, briefly.
    const quint32 mark = m_guard.wantsConnected() ? m_guard.inputs().fwmark : 0;
    const bool hole = mark != 0 && m_guard.blocksAll();
    if (hole) {
        if (const QString failure = TrafficGuard::setElements(GuardRules::portalProbeText(address, port, 10), "the network check");
            !failure.isEmpty()) {
            check.error = {ErrorCode::Internal, failure};
            co_return check;
        }
    }
    QByteArray path = parsed.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (parsed.hasQuery())
        path += '?' + parsed.query(QUrl::FullyEncoded).toLatin1();
    const QByteArray hostHeader = parsed.host(QUrl::FullyEncoded).toLatin1();
    const PortalProbeAnswer answer = co_await fetchPortalProbe(address, port, hostHeader, path, mark);
    if (!self)
        co_return {};
    if (hole)
        TrafficGuard::setElements(GuardRules::portalProbeText({}, 0, 0), "the network check");
    qCDebug(lcTunnel).noquote() << "network check:" << (answer.reached ? QString::number(answer.status) : QStringLiteral("no answer"));
    check.reached = answer.reached;
    check.status = answer.status;
    co_return check;
}

} // namespace lumivane::tunneld
