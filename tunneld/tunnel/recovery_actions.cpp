#include "tunnel/tunnel_manager.h"

#include "tunnel/manager_support.h"
#include "system/policy_rules.h"
#include "system/tunnel_link.h"
#include "system/tunnel_routes.h"

#include <QHash>
#include <QPointer>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The manager's side of recovery: what the ladder (recovery/) asks it to do to a tunnel that
// stalled or vanished, and its answers to changes of the network (our rules and routes put back,
// the path to the node followed).

namespace lumivane::tunneld {

std::chrono::milliseconds TunnelManager::monotonicNow() const
{
    return std::chrono::milliseconds(m_clock.elapsed());
}

void TunnelManager::endRecovery()
{
    m_ladder.cancel();
    if (!m_recovering)
        return;
    m_recovering = false;
    m_outlasting = false;
    publish();
}

QCoro::Task<> TunnelManager::recover()
{
    if (m_recovering || m_ladder.isRunning())
        co_return;
    QPointer<TunnelManager> self(this);
    m_recovering = true;
    publish();
    if (!m_network.isRunning())
        startWatching();
    const RecoveryLadder::Outcome outcome = co_await m_ladder.run();
    if (!self || outcome == RecoveryLadder::Outcome::Cancelled)
        co_return; // whoever cancelled owns the stage now
    m_recovering = false;
    m_outlasting = false;
    m_health.reset();
    qCInfo(lcTunnel).noquote() << "tunnel" << m_interface << "carries traffic again";
    poll();
    publish();
}

void TunnelManager::onNetworkChanged(NetworkWatch::Changes what)
{
    // Our own bring-up and teardown change the network too.
    if (m_operation != Operation::Idle || turnTaken() || !ownTunnelUp())
        return;
    // Our policy rules and routes, should another program have removed one, are put back (not
    // more than once a second: each repair is itself a change).
    const qint64 now = monotonicNow().count();
    const bool mayTouchOurs = what & (NetworkWatch::Change::Rule | NetworkWatch::Change::Route | NetworkWatch::Change::Link |
                                      NetworkWatch::Change::Lost);
    if (mayTouchOurs && now - m_lastRepair < 1000 && !m_repairQueued) {
        // Too soon after the last look (often the tail of our own bring-up): look again when the
        // second is up, or a removal right after it would stay unrepaired until the next change.
        m_repairQueued = true;
        QTimer::singleShot(std::chrono::milliseconds(1000 - (now - m_lastRepair)), this, [this] {
            m_repairQueued = false;
            onNetworkChanged(NetworkWatch::Change::Rule);
        });
    }
    if (mayTouchOurs && now - m_lastRepair >= 1000) {
        m_lastRepair = now;
        repairRulesAndRoutes();
    }
    followPathToNode();
}

void TunnelManager::repairRulesAndRoutes()
{
    const QList<OurRule> present = presentRules(m_owned->mark);
    QList<int> broken;
    for (const OurRule &rule : std::as_const(m_owned->rules)) {
        if (!present.contains(rule) && !broken.contains(rule.family)) {
            qCWarning(lcTunnel).noquote() << "putting back our" << familyName(rule.family) << "policy rules, one was removed by another program";
            broken.append(rule.family);
        }
    }
    // A rule added without a priority goes ahead of all others, so one put back alone would
    // come before the rule that must be looked at first: the family's rules go back together,
    // in the order the bring-up added them.
    for (const int family : std::as_const(broken)) {
        m_split.withdrawRule(family);
        for (const OurRule &rule : std::as_const(m_owned->rules)) {
            if (rule.family == family && present.contains(rule))
                removeRule(rule);
        }
        for (const OurRule &rule : std::as_const(m_owned->rules)) {
            if (rule.family != family)
                continue;
            if (const QString error = addRule(rule); !error.isEmpty())
                qCWarning(lcTunnel).noquote() << "could not put the rule back:" << error;
        }
        m_split.restoreRule(family);
    }
    repairRoutes();
}

// Our routes are known from the record: one dump per table, aside from the loop, tells which went
// missing, and those go back in one batch. Thousands of routes cost a route change elsewhere
// on the machine a few milliseconds of another thread, never a wait for the daemon's clients.
QCoro::Task<> TunnelManager::repairRoutes()
{
    if (m_repairingRoutes) {
        m_repairRoutesAgain = true;
        co_return;
    }
    QPointer<TunnelManager> self(this);
    m_repairingRoutes = true;
    do {
        m_repairRoutesAgain = false;
        if (!m_owned)
            break;
        const int index = m_owned->index;
        QHash<quint32, QList<Prefix>> ours;
        for (const OwnedRoute &route : std::as_const(m_owned->routes))
            ours[route.table].append(route.destination);
        for (auto table = ours.cbegin(); table != ours.cend(); ++table) {
            const QSet<Prefix> present = co_await routesThroughAside(index, table.key());
            if (!self)
                co_return;
            // The tunnel may have gone or be in an operation's hands by now: then it is not ours to mend.
            if (!m_owned || m_owned->index != index || m_operation != Operation::Idle || turnTaken() || !ownTunnelUp())
                break;
            QList<Prefix> missing;
            for (const Prefix &prefix : table.value()) {
                if (!present.contains(prefix))
                    missing.append(prefix);
            }
            if (missing.isEmpty())
                continue;
            if (missing.size() == 1)
                qCWarning(lcTunnel).noquote() << "putting back our route to" << missing.first().text() << ", removed by another program";
            else
                qCWarning(lcTunnel).noquote() << "putting back" << missing.size() << "of our routes, removed by another program";
            const QString error = co_await addRoutesAside(index, missing, table.key());
            if (!self)
                co_return;
            if (!error.isEmpty())
                qCWarning(lcTunnel).noquote() << "could not put the route back:" << error;
        }
    } while (m_repairRoutesAgain);
    m_repairingRoutes = false;
}

// The path to the node changed (another link, gateway or source address): the old one may be
// gone, so a tunnel that is not answered right after counts as stalled.
void TunnelManager::followPathToNode()
{
    if (m_endpoints.isEmpty())
        return;
    const std::optional<EndpointRoute> path = routeToEndpoint(m_endpoints.first().address, m_owned->mark);
    if (path == m_path)
        return;
    m_path = path;
    qCInfo(lcTunnel).noquote() << "the path to the node changed";
    m_health.noteRouteChange(monotonicNow());
    // Without a route the device cannot send at all, and what it fails to send it does not count:
    // the counters stay still and read as idle. So the loss itself starts the recovery, which
    // waits for a route first.
    if (!path && !m_recovering && m_guard.wantsConnected()) {
        qCWarning(lcTunnel).noquote() << "no route to the node any more; recovering tunnel" << m_interface;
        recover();
        return;
    }
    poll();
}

QCoro::Task<bool> TunnelManager::hasRouteToEndpoint()
{
    if (!m_owned) {
        // The link is gone (a rebuild failed half-way): without our rules, the main table decides;
        // a node known only by a name is looked up by the rebuild itself.
        for (const Endpoint &endpoint : std::as_const(m_endpoints)) {
            if (routeToEndpoint(endpoint.address, 0))
                co_return true;
        }
        co_return m_endpoints.isEmpty();
    }
    QList<Endpoint> endpoints = m_endpoints;
    if (endpoints.isEmpty() && m_device) {
        const DeviceStatus status = co_await m_device->read();
        for (const PeerStatus &peer : status.peers)
            endpoints.append(peer.endpoint);
    }
    for (const Endpoint &endpoint : std::as_const(endpoints)) {
        const std::optional<EndpointRoute> route = routeToEndpoint(endpoint.address, m_owned ? m_owned->mark : 0);
        if (route && (!m_owned || route->outputInterface != m_owned->index))
            co_return true;
    }
    co_return false;
}

QCoro::Task<bool> TunnelManager::resetEndpoints()
{
    if (!m_config || !m_device || !ownTunnelUp())
        co_return false;
    QPointer<TunnelManager> self(this);
    const TunnelConfig config = *m_config;
    QList<Endpoint> resolved;
    bool all = true;
    for (const PeerConfig &peer : config.peers) {
        if (peer.endpoint.isEmpty())
            continue;
        // A host name is looked up again: the node may have moved.
        const Endpoint endpoint = co_await resolveEndpoint(peer.endpoint, lookupRoute());
        if (!self || !m_device)
            co_return false;
        if (endpoint.isNull()) {
            all = false;
            continue;
        }
        resolved.append(endpoint);
        const QString error = co_await m_device->setEndpoint(keyBytes(peer.publicKey), endpoint);
        if (!self)
            co_return false;
        if (!error.isEmpty()) {
            qCWarning(lcTunnel).noquote() << "could not set the endpoint again:" << error;
            all = false;
        }
    }
    if (resolved != m_endpoints && !resolved.isEmpty()) {
        qCInfo(lcTunnel).noquote() << "the node's address changed to" << resolved.first().text();
        m_endpoints = resolved;
        // The guard lets the tunnel's UDP through to the endpoints only: follow them.
        Prepared prepared;
        prepared.endpoints = resolved;
        if (const QString failure = m_guard.follow(guardInputs(config, prepared, m_owned->mark, m_guard.settings()));
            !failure.isEmpty())
            qCWarning(lcTunnel).noquote() << "could not follow the node's new address in the guard:" << failure;
    }
    co_return all;
}

bool TunnelManager::userspace() const
{
    return m_owned && m_owned->kind == QLatin1String(kUserspaceWireguard);
}

// The device is reached by its socket's name, which another wireguard-go of our name takes over
// once ours is gone: only ours, serving the interface we brought up, is asked to bind again.
bool TunnelManager::ownWireguardGoServes() const
{
    return m_device && userspace() && ownTunnelUp() && isOurWireguardGo(m_owned->pid, m_interface);
}

QCoro::Task<bool> TunnelManager::rebindListenPort()
{
    if (!ownWireguardGoServes())
        co_return false;
    QPointer<TunnelManager> self(this);
    const DeviceStatus status = co_await m_device->read();
    if (!self || !ownWireguardGoServes() || !status.ok())
        co_return false;
    // Setting the port makes wireguard-go close its socket and bind a new one, on today's addresses.
    const QString error = co_await m_device->setListenPort(status.listenPort);
    co_return error.isEmpty();
}

QCoro::Task<> TunnelManager::prodHandshake()
{
    if (!m_config || !m_owned || !ownTunnelUp())
        co_return;
    // One datagram into the tunnel is enough to make WireGuard handshake when its session is stale;
    // sent to the tunnel's DNS server when it has one (the node answers, even if only to refuse),
    // else into the first network the tunnel carries.
    QHostAddress target;
    for (const QString &dns : std::as_const(m_config->dns)) {
        if (QHostAddress address(dns); !address.isNull()) {
            target = address;
            break;
        }
    }
    if (target.isNull()) {
        for (const PeerConfig &peer : std::as_const(m_config->peers)) {
            for (const QString &allowed : peer.allowedIps) {
                if (const std::optional<Prefix> prefix = parsePrefix(allowed); prefix && prefix->family() == AF_INET) {
                    target = prefix->isDefault() ? QHostAddress(QStringLiteral("10.0.0.1")) : prefix->address;
                    break;
                }
            }
            if (!target.isNull())
                break;
        }
    }
    if (target.isNull())
        co_return;
    const int family = target.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        co_return;
    const QByteArray device = m_interface.toLatin1();
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.constData(), socklen_t(device.size()));
    // A DNS query for the root's name servers: small, and something a resolver answers.
    static const unsigned char query[] = {0x4c, 0x56, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(target.toIPv4Address());
        sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(53);
        const Q_IPV6ADDR bytes = target.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), address.sin6_addr.s6_addr);
        sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    close(fd);
}

QCoro::Task<RecoveryActions::PeerLife> TunnelManager::peerLife()
{
    PeerLife life;
    if (!m_device || !ownTunnelUp())
        co_return life;
    const DeviceStatus status = co_await m_device->read();
    for (const PeerStatus &peer : status.peers) {
        life.latestHandshake = std::max(life.latestHandshake, peer.lastHandshakeSeconds);
        life.rxBytes += quint64(peer.rxBytes);
        life.sendsRefused = life.sendsRefused || refusedByGuard(peer);
    }
    co_return life;
}

QCoro::Task<bool> TunnelManager::rebuild()
{
    if (!m_config)
        co_return false;
    // A turn of its own: a stop that came first is served first, and this then does nothing.
    const std::unique_ptr<OperationQueue::Place> place = m_queue.join(OperationQueue::Kind::Change);
    if (!place)
        co_return false;
    QPointer<TunnelManager> self(this);
    const bool served = co_await place->turn();
    if (!self || !served || !m_recovering || !m_config)
        co_return false;
    const TunnelConfig config = *m_config;
    const QByteArray digest = m_configDigest;
    qCInfo(lcTunnel).noquote() << "rebuilding tunnel" << m_interface << "with the same configuration";
    m_operation = Operation::Starting;
    if (m_owned) {
        if (const QString failure = co_await takeDown(*m_owned, true); !failure.isEmpty()) {
            qCWarning(lcTunnel).noquote() << "could not take the tunnel down for a rebuild:" << failure;
            m_operation = Operation::Idle;
            co_return false;
        }
    }
    if (!self)
        co_return false;
    const Prepared prepared = co_await prepare(config);
    const quint32 mark = prepared.error.isEmpty() ? chooseFreeMark() : 0;
    DaemonError error{ErrorCode::Internal, !prepared.error.isEmpty() ? prepared.error
                                           : mark == 0           ? QStringLiteral("no free routing mark")
                                                                 : QStringLiteral("the user disconnected meanwhile")};
    if (mark != 0 && m_recovering) {
        // The guard keeps blocking meanwhile; it follows the new mark and endpoints.
        if (const QString failure = m_guard.follow(guardInputs(config, prepared, mark, m_guard.settings())); !failure.isEmpty())
            qCWarning(lcTunnel).noquote() << "could not guard the rebuilt tunnel:" << failure;
        error = co_await bringUp(config, digest, prepared, mark);
    }
    if (!self)
        co_return false;
    m_operation = Operation::Idle;
    if (error.failed()) {
        qCWarning(lcTunnel).noquote() << "rebuild failed:" << error.text;
        co_return false;
    }
    m_endpoints = prepared.endpoints;
    m_seen = {ownTunnelUp(), 0};
    startWatching();
    co_return true;
}

} // namespace lumivane::tunneld
