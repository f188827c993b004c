#include "tunnel/tunnel_manager.h"

#include "tunnel/manager_support.h"
#include "system/nft_commands.h"
#include "system/policy_rules.h"
#include "system/resolvconf_entry.h"
#include "system/tunnel_dns.h"
#include "system/tunnel_firewall.h"

#include <QDir>

#include <algorithm>
#include <sys/socket.h>

// What the manager knows of its tunnel between operations: the record read back after a restart
// and checked against the system once, a look at the device every poll, the stage published from
// both, and the watches that run while a tunnel of ours is up.

namespace lumivane::tunneld {

namespace {

// The first handshake usually follows bring-up within milliseconds; the poll looks closer for
// this long, then goes back to its pace (a node that never answers is not watched at 5 Hz).
constexpr qint64 kCloseLookSecs = 15;

bool isOurMark(quint32 mark)
{
    return mark >= kFirstMark && mark < kFirstMark + quint32(kMarkChoices);
}

// The wireguard-go of ours that serves `name`, by its command line; 0 when there is none.
qint64 wireguardGoServing(const QString &name)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && isOurWireguardGo(pid, name))
            return pid;
    }
    return 0;
}

} // namespace

void TunnelManager::loadOwnership()
{
    m_owned.reset();
    m_device.reset();
    m_ownershipVerified = false;
    const OwnershipJournal journal(journalPath());
    if (!journal.exists())
        return;
    m_owned = journal.read();
    m_recordDamaged = !m_owned || m_owned->name != m_interface;
    if (m_recordDamaged)
        m_owned.reset();
}

QCoro::Task<> TunnelManager::verifyOwnership()
{
    if (m_recordDamaged) {
        // Still ours: disowned, its tunnel would stay up for good, and block every start of the name.
        m_recordDamaged = false;
        qCWarning(lcTunnel).noquote() << "the record" << journalPath() << "is damaged: what of" << m_interface
                                      << "carries our marks is taken as ours";
        const OwnedTunnel salvaged = co_await salvageOwnership();
        if (const QString error = record(salvaged); !error.isEmpty())
            qCWarning(lcTunnel).noquote() << error;
        if (salvaged.phase == OwnedTunnel::Phase::Up) {
            attachDevice();
            qCInfo(lcTunnel).noquote() << "found our tunnel" << m_interface << "up; watching it";
        } else if (const QString failure = co_await takeDown(salvaged); !failure.isEmpty()) {
            qCWarning(lcTunnel).noquote() << failure;
        }
        co_return;
    }
    if (!m_owned || m_ownershipVerified)
        co_return;
    m_ownershipVerified = true;
    if (m_owned->phase != OwnedTunnel::Phase::Up) {
        // A daemon died in the middle of a bring-up or teardown: undo what the record says it did.
        qCInfo(lcTunnel).noquote() << "undoing an interrupted" << (m_owned->phase == OwnedTunnel::Phase::Starting ? "start" : "stop")
                                   << "of" << m_interface << (m_owned->pending.isEmpty() ? QString() : QStringLiteral("at ") + m_owned->pending);
        const QString failure = co_await takeDown(*m_owned);
        if (!failure.isEmpty())
            qCWarning(lcTunnel).noquote() << failure;
        co_return;
    }
    // Same index and kind: the very interface we brought up. Indices are not handed out again
    // while it exists, so an interface under the name with another index is someone else's.
    const std::optional<LinkInfo> link = findLink(m_owned->index);
    if (link && link->name == m_interface && wireguardKind(*link, linkPaths()) == m_owned->kind) {
        attachDevice();
        m_split.adopt(m_owned->split);
        qCInfo(lcTunnel).noquote() << "found our tunnel" << m_interface << "up; watching it";
        m_dns.adopt({m_interface, m_owned->index, m_owned->dnsValues, !m_owned->rules.isEmpty()},
                    {m_owned->dnsManager, m_owned->dnsEntries});
    } else {
        m_owned->index = 0; // gone; what it left behind is still ours to clear
    }
}

QCoro::Task<OwnedTunnel> TunnelManager::salvageOwnership()
{
    OwnedTunnel owned;
    owned.name = m_interface;
    owned.phase = OwnedTunnel::Phase::Stopping; // unless the interface proves to be ours
    // The DNS as the manager in charge would have it from us: resolved's settings of our link (only
    // reverted while the link is ours), resolv.conf put back from the copy we kept, and
    // resolvconf's entry of our name when it carries our mark.
    const AppliedDns dns = m_dns.plan(DnsRequest{m_interface, 0, {}, false});
    owned.dnsManager = dns.manager;
    QStringList present;
    if (!dns.entries.isEmpty())
        present = co_await dnsEntries();
    for (const QString &entry : dns.entries) {
        if (!present.contains(entry))
            continue;
        const bool ours = co_await isOurDnsEntry(entry);
        if (ours)
            owned.dnsEntries.append(entry);
    }
    // Nobody else sets a mark of our range on a WireGuard device: one that carries it is ours.
    const std::optional<LinkInfo> link = findLink(m_interface);
    const QString kind = link ? wireguardKind(*link, linkPaths()) : QString();
    if (!isWireguardKind(kind))
        co_return owned;
    const std::unique_ptr<WireguardDevice> device =
        kind == QLatin1String(kKernelWireguard) ? kernelDevice(link->index) : userspaceDevice(linkPaths().socketFor(m_interface));
    const DeviceStatus status = co_await device->read();
    const std::optional<LinkInfo> still = findLink(m_interface); // the same one, after the wait
    if (!status.ok() || !isOurMark(status.fwmark) || !still || still->index != link->index)
        co_return owned;
    owned.phase = OwnedTunnel::Phase::Up;
    owned.index = link->index;
    owned.kind = kind;
    owned.mark = status.fwmark;
    owned.pid = kind == QLatin1String(kUserspaceWireguard) ? wireguardGoServing(m_interface) : 0;
    owned.rules = presentRules(status.fwmark);
    // Handles unknown: only a table whose comment names our mark goes.
    for (const int family : {AF_INET, AF_INET6})
        owned.tables.append({nftFamily(family), 0});
    // The exclusions' rules, by the mark made from ours, and their table (every table of that name
    // is ours). Their cgroup stays: what is in it goes by the tunnel's routes again once these go.
    SplitRecord split;
    split.interfaceName = m_interface;
    split.mark = SplitRules::markFor(status.fwmark);
    split.tableHandle = tableHandle(SplitRules::kFamily, SplitRules::kTable).value_or(0);
    for (const int family : {AF_INET, AF_INET6})
        split.rules.append({family, RuleKind::MainForMark, split.mark});
    owned.split = split.toJson();
    co_return owned;
}

QString TunnelManager::record(const OwnedTunnel &owned)
{
    m_owned = owned;
    if (m_split.active())
        m_owned->split = m_split.recordJson();
    m_ownershipVerified = true;
    return OwnershipJournal(journalPath()).write(*m_owned);
}

bool TunnelManager::ownTunnelUp() const
{
    if (!m_owned || m_owned->index == 0 || m_owned->phase != OwnedTunnel::Phase::Up)
        return false;
    const std::optional<LinkInfo> link = findLink(m_owned->index);
    return link && link->name == m_interface;
}

void TunnelManager::attachDevice()
{
    if (!m_owned || m_owned->index == 0) {
        m_device.reset();
        return;
    }
    if (m_owned->kind == QLatin1String(kKernelWireguard))
        m_device = kernelDevice(m_owned->index);
    else
        m_device = userspaceDevice(linkPaths().socketFor(m_owned->name));
}

QCoro::Task<> TunnelManager::startPolling()
{
    // A daemon that died while the user wanted to be connected left its block in the kernel; it
    // stays (or comes back) until the app connects again or the user stops.
    const GuardKeeper::Resumed resumed = m_guard.resume();
    if (!resumed.error.isEmpty())
        qCWarning(lcTunnel).noquote() << resumed.error;
    if (resumed.wantsConnected)
        qCInfo(lcTunnel).noquote() << "the user wants to be connected: traffic stays guarded";
    restoreKeptConfig();
    // Said before the first look at the system, which may wait on tools: a request meanwhile must
    // not hear "disconnected" while traffic is blocked.
    publish();
    m_dns.choose();
    co_await poll();
    // An adopted tunnel is watched as one this daemon brought up, once it knows what to bring back.
    if (ownTunnelUp() && m_config && !m_recovering)
        startWatching();
    // A resolv.conf replaced by a daemon that is gone, with no tunnel of ours up to need it.
    if (!ownTunnelUp())
        m_dns.restoreLeftovers();
    m_pollTimer.start();
}

QCoro::Task<> TunnelManager::poll()
{
    // An operation holding the turn owns the state until it ends.
    if (m_polling || turnTaken()) {
        publish();
        co_return;
    }
    m_polling = true;
    const QString name = m_interface;
    co_await verifyOwnership();
    InterfaceObservation seen;
    seen.present = ownTunnelUp();
    DeviceStatus status;
    if (seen.present && m_device) {
        status = co_await m_device->read();
        seen.latestHandshake = status.latestHandshake();
    }
    m_polling = false;
    qCDebug(lcTunnel) << "poll" << name << "present" << seen.present << "latest handshake" << seen.latestHandshake;
    if (turnTaken() || name != m_interface)
        co_return;
    if (seen.present && !m_seen.present) {
        m_upSince = nowSecs();
    } else if (!seen.present && m_seen.present) {
        qCInfo(lcTunnel).noquote() << "tunnel" << name << "went away";
    }
    // Without its tunnel, the target on disk decides whether it is brought back: a reset of the
    // firewall meanwhile ended the wish.
    if (!seen.present && m_guard.wantsConnected())
        m_guard.reread();
    m_seen = seen;
    publish();
    if (seen.present && status.ok()) {
        judge(status);
    } else if (!seen.present && m_config && m_guard.wantsConnected() && !m_recovering && !m_portalTimer.isActive()) {
        // Our tunnel is gone while the user wants to be connected: bring it back.
        qCWarning(lcTunnel).noquote() << "tunnel" << name << "is gone while the user wants to be connected; bringing it back";
        recover();
    }
}

void TunnelManager::publish()
{
    const TunnelStage stage = evaluateStage(m_operation, m_seen, Intent{m_guard.wantsConnected(), m_recovering, m_outlasting});
    const bool closeLook = stage == TunnelStage::Connecting && nowSecs() - m_upSince < kCloseLookSecs;
    const auto interval = closeLook ? std::min(m_options.pollInterval, std::chrono::milliseconds(200)) : m_options.pollInterval;
    if (m_pollTimer.intervalAsDuration() != interval)
        m_pollTimer.setInterval(interval);
    if (stage == m_stage)
        return;
    m_stage = stage;
    qCInfo(lcTunnel).noquote() << "stage" << stageName(stage);
    emit stageChanged(stage);
}

void TunnelManager::startWatching()
{
    if (!m_network.isRunning()) {
        if (const QString error = m_network.start(); !error.isEmpty())
            qCWarning(lcTunnel).noquote() << "not watching the network:" << error << "- the tunnel's counters still tell a stall";
    }
    m_resume.start();
    m_health.reset();
    const Endpoint first = m_endpoints.isEmpty() ? Endpoint{} : m_endpoints.first();
    m_path = first.isNull() || !m_owned ? std::nullopt : routeToEndpoint(first.address, m_owned->mark);
}

void TunnelManager::stopWatching()
{
    m_network.stop();
    m_resume.stop();
    m_health.reset();
    m_path.reset();
}

bool TunnelManager::refusedByGuard(const PeerStatus &peer) const
{
    return !peer.endpoint.isNull() && !m_guard.letsTunnelTo({peer.endpoint.address, peer.endpoint.port});
}

void TunnelManager::judge(const DeviceStatus &status)
{
    // A peer heard from another address of its (a node that moved, answering from its other
    // address) has WireGuard send there, where the guard refuses it: every send fails, the
    // counters stand still and read as idle, and nothing would ever call it a stall. Its endpoint
    // is set again from the name (the recovery's endpoint reset), where the guard follows it.
    for (const PeerStatus &peer : status.peers) {
        if (!refusedByGuard(peer) || m_recovering || turnTaken())
            continue;
        qCWarning(lcTunnel).noquote() << "the node answered from" << peer.endpoint.text()
                                      << "where the guard does not let the tunnel go; recovering tunnel" << m_interface;
        recover();
        return;
    }
    DeviceSample sample;
    sample.at = monotonicNow();
    for (const PeerStatus &peer : status.peers) {
        PeerSample seen;
        seen.publicKey = peer.publicKey;
        seen.rxBytes = quint64(peer.rxBytes);
        seen.txBytes = quint64(peer.txBytes);
        seen.latestHandshake = peer.lastHandshakeSeconds;
        if (m_config) {
            for (const PeerConfig &configured : std::as_const(m_config->peers)) {
                if (keyBytes(configured.publicKey) == peer.publicKey)
                    seen.persistentKeepalive = configured.persistentKeepalive.value_or(0);
            }
        }
        sample.peers.append(seen);
    }
    const TunnelHealth::Verdict verdict = m_health.observe(sample);
    if (verdict == TunnelHealth::Verdict::Stalled && !m_recovering && !turnTaken()) {
        qCWarning(lcTunnel).noquote() << "tunnel" << m_interface << "stalled: what it sends is not answered; recovering";
        recover();
    }
}

} // namespace lumivane::tunneld
