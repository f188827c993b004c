#include "tunnel/tunnel_manager.h"

#include "tunnel/manager_support.h"
#include "system/policy_rules.h"
#include "system/tunnel_firewall.h"
#include "system/tunnel_routes.h"

#include <QFile>

#include <algorithm>
#include <csignal>
#include <netinet/in.h>

// The bring-up of a tunnel as a sequence of steps, and its undo. Each step writes down in the
// ownership journal what it is about to make before making it, and what it made as soon as it
// exists, so that takeDown(), here or in a daemon started after a crash, removes exactly that,
// in reverse, and nothing else.

namespace lumivane::tunneld {

namespace {

// Without an MTU in the configuration: the path's, less WireGuard's overhead (IPv6 outer header).
constexpr int kWireguardOverhead = 80;
constexpr int kDefaultPathMtu = 1500;

// Where a test may have the daemon die: "<step>" right after the step was recorded as pending,
// "<step>:done" right after it was taken. Kills are real (SIGKILL), so the record is exactly what
// a crash, an out-of-memory kill or a power cut at that moment leaves.
void killPoint(const QString &step, bool done = false)
{
    static const QString where = qEnvironmentVariable("LUMIVANE_TUNNELD_KILL_AT");
    if (where.isEmpty())
        return;
    if (where == (done ? step + QStringLiteral(":done") : step))
        raise(SIGKILL);
}

// The families whose every address goes through the tunnel: they need policy routing, the rest
// plain routes.
struct RoutePlan
{
    QList<Prefix> mainRoutes;
    QList<int> fullFamilies;
};

RoutePlan planRoutes(const TunnelConfig &config, bool withIpv6)
{
    RoutePlan plan;
    QList<Prefix> all;
    QSet<Prefix> seen; // thousands of AllowedIPs: no search of the list for each
    for (const PeerConfig &peer : config.peers) {
        for (const QString &text : peer.allowedIps) {
            const std::optional<Prefix> prefix = parsePrefix(text);
            if (prefix && (withIpv6 || prefix->family() == AF_INET) && !seen.contains(*prefix)) {
                seen.insert(*prefix);
                all.append(*prefix);
            }
        }
    }
    // Most specific first, as the routing table reads them anyway; keeps logs in a stable order.
    std::stable_sort(all.begin(), all.end(), [](const Prefix &a, const Prefix &b) { return a.length > b.length; });
    for (const Prefix &prefix : all) {
        if (prefix.isDefault()) {
            if (!plan.fullFamilies.contains(prefix.family()))
                plan.fullFamilies.append(prefix.family());
        } else {
            plan.mainRoutes.append(prefix);
        }
    }
    return plan;
}

} // namespace

// What a bring-up has made so far, and where it stopped.
struct TunnelManager::Progress
{
    OwnedTunnel owned;
    QString failedStep;
    QString failure;

    bool fail(const QString &step, const QString &why)
    {
        failedStep = step;
        failure = why;
        return false;
    }
};

QCoro::Task<DaemonError> TunnelManager::bringUp(TunnelConfig config, QByteArray digest, Prepared prepared, quint32 mark)
{
    Progress progress;
    progress.owned.name = m_interface;
    progress.owned.configDigest = digest;
    progress.owned.mark = mark;
    const bool withIpv6 = ipv6Available();
    const RoutePlan plan = planRoutes(config, withIpv6);

    bool done = co_await linkStep(progress);
    if (done)
        done = co_await deviceStep(progress, prepared);
    if (done)
        done = addressesStep(progress, config, prepared.pathMtu, withIpv6);
    if (done)
        done = co_await routesStep(progress, plan.mainRoutes, plan.fullFamilies);
    // A tunnel that takes all of a family's traffic also needs the policy rules and the table.
    if (done && !plan.fullFamilies.isEmpty())
        done = rulesStep(progress, plan.fullFamilies) && firewallStep(progress, plan.fullFamilies) && splitStep(progress, config);
    if (done && !config.dns.isEmpty())
        done = co_await dnsStep(progress, config, plan.fullFamilies.contains(AF_INET));
    if (done) {
        progress.owned.phase = OwnedTunnel::Phase::Up;
        progress.owned.pending.clear();
        if (const QString error = record(progress.owned); !error.isEmpty()) {
            done = progress.fail(QStringLiteral("record"), error);
        } else {
            attachDevice();
            co_return DaemonError();
        }
    }

    // Undo exactly what the record says was done, in reverse.
    if (const QString undo = co_await takeDown(progress.owned); !undo.isEmpty())
        qCWarning(lcTunnel).noquote() << undo;
    co_return DaemonError{ErrorCode::Internal,
                          QStringLiteral("could not bring up %1 (%2): %3").arg(m_interface, progress.failedStep, progress.failure)};
}

// Every step starts here: the step is written down as pending before anything of it is made.
bool TunnelManager::recordStep(Progress &progress, const QString &step)
{
    progress.owned.pending = step;
    if (const QString error = record(progress.owned); !error.isEmpty())
        return progress.fail(step, error);
    killPoint(step);
    return true;
}

// The interface: a kernel WireGuard link, or wireguard-go's tun. Records its process and index.
// Undone by deleting the link (which takes its addresses and routes along) or ending the process.
QCoro::Task<bool> TunnelManager::linkStep(Progress &progress)
{
    const QString step = QStringLiteral("link");
    if (!recordStep(progress, step))
        co_return false;
    OwnedTunnel &owned = progress.owned;
    // The pid is written down the moment it is known: a daemon killed before the interface is
    // ready can still find and end the wireguard-go it started.
    auto rememberPid = [this, &owned](qint64 pid) {
        owned.pid = pid;
        record(owned);
    };
    const CreatedLink link = co_await createLink(owned.name, linkPaths(), rememberPid);
    owned.pid = link.pid;
    owned.kind = link.kind;
    owned.index = link.index;
    if (!link.error.isEmpty())
        co_return progress.fail(step, link.error);
    // Written down at once: a kernel link has no process to be found by.
    if (const QString error = record(owned); !error.isEmpty())
        co_return progress.fail(step, error);
    killPoint(step, true);
    co_return true;
}

// Keys, listen port, our mark and the peers, set on the device. Goes with the link.
QCoro::Task<bool> TunnelManager::deviceStep(Progress &progress, const Prepared &prepared)
{
    const QString step = QStringLiteral("device");
    if (!recordStep(progress, step))
        co_return false;
    DeviceSettings settings = prepared.device;
    settings.fwmark = progress.owned.mark;
    attachDevice();
    m_owned = progress.owned;
    if (const QString error = co_await m_device->configure(settings); !error.isEmpty())
        co_return progress.fail(step, error);
    killPoint(step, true);
    co_return true;
}

// The configuration's addresses (IPv6 ones only where the machine has IPv6), each recorded before
// it is added, then the MTU and the link up. Go with the link.
bool TunnelManager::addressesStep(Progress &progress, const TunnelConfig &config, int pathMtu, bool withIpv6)
{
    const QString step = QStringLiteral("addresses");
    if (!recordStep(progress, step))
        return false;
    OwnedTunnel &owned = progress.owned;
    for (const QString &text : std::as_const(config.addresses)) {
        const std::optional<Prefix> address = parsePrefix(text);
        if (!address || (!withIpv6 && address->family() == AF_INET6))
            continue;
        owned.addresses.append(*address);
        record(owned);
        if (const QString error = addAddress(owned.index, *address); !error.isEmpty())
            return progress.fail(step, QStringLiteral("%1: %2").arg(address->text(), error));
    }
    const int mtu = config.mtu.value_or((pathMtu > 0 ? pathMtu : kDefaultPathMtu) - kWireguardOverhead);
    if (const QString error = setLinkUp(owned.index, mtu); !error.isEmpty())
        return progress.fail(step, QStringLiteral("cannot bring the link up: %1").arg(error));
    killPoint(step, true);
    return true;
}

// Routes of the main table for what the tunnel carries (none where one is there already), and a
// default route in our own table for each family it takes whole. Go with the link. All are
// written down in one record before the first is added, then added in batches aside from the
// event loop: thousands of AllowedIPs keep no one waiting.
QCoro::Task<bool> TunnelManager::routesStep(Progress &progress, QList<Prefix> mainRoutes, QList<int> fullFamilies)
{
    const QString step = QStringLiteral("routes");
    if (!recordStep(progress, step))
        co_return false;
    OwnedTunnel &owned = progress.owned;
    // The kernel's own routes for the addresses are not ours to record.
    QSet<Prefix> present;
    if (!mainRoutes.isEmpty())
        present = co_await routesThroughAside(owned.index, kMainTable);
    QList<Prefix> adding;
    for (const Prefix &prefix : std::as_const(mainRoutes)) {
        if (!present.contains(prefix))
            adding.append(prefix);
    }
    QList<Prefix> defaults;
    for (const int family : std::as_const(fullFamilies))
        defaults.append({family == AF_INET6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0});
    for (const Prefix &prefix : std::as_const(adding))
        owned.routes.append({prefix, kMainTable});
    for (const Prefix &prefix : std::as_const(defaults))
        owned.routes.append({prefix, owned.mark});
    if (const QString error = record(owned); !error.isEmpty())
        co_return progress.fail(step, error);
    if (const QString error = co_await addRoutesAside(owned.index, adding, kMainTable); !error.isEmpty())
        co_return progress.fail(step, error);
    for (const Prefix &everything : std::as_const(defaults)) {
        if (const QString error = addRoute(owned.index, everything, owned.mark); !error.isEmpty())
            co_return progress.fail(step, QStringLiteral("%1 default route: %2").arg(familyName(everything.family()), error));
    }
    killPoint(step, true);
    co_return true;
}

// Two policy rules per family taken whole: look up our table, and keep the main table's default
// for the tunnel's own packets. Undone by removing each rule the record names.
bool TunnelManager::rulesStep(Progress &progress, const QList<int> &fullFamilies)
{
    const QString step = QStringLiteral("rules");
    if (!recordStep(progress, step))
        return false;
    OwnedTunnel &owned = progress.owned;
    for (const int family : fullFamilies) {
        for (const RuleKind kind : {RuleKind::LookupTunnelTable, RuleKind::SuppressMainDefault}) {
            const OurRule rule{family, kind, owned.mark};
            owned.rules.append(rule);
            record(owned);
            if (const QString error = addRule(rule); !error.isEmpty())
                return progress.fail(step, QStringLiteral("%1 policy rule: %2").arg(familyName(family), error));
        }
    }
    killPoint(step, true);
    return true;
}

// Our nft table per family taken whole (anti-spoofing, the mark for the reverse-path check),
// recorded with its handle. Undone by deleting the table of that handle, if it still carries our
// mark.
bool TunnelManager::firewallStep(Progress &progress, const QList<int> &fullFamilies)
{
    const QString step = QStringLiteral("firewall");
    if (!recordStep(progress, step))
        return false;
    OwnedTunnel &owned = progress.owned;
    for (const int family : fullFamilies) {
        owned.tables.append({nftFamily(family), 0});
        record(owned);
        QString error;
        const std::optional<qint64> handle = addTunnelTable(family, owned.name, owned.addresses, owned.mark, &error);
        if (!handle)
            return progress.fail(step, QStringLiteral("%1 table: %2").arg(familyName(family), error));
        owned.tables.last().handle = *handle;
        record(owned);
        // Answers to the tunnel's own packets carry its mark back: let the reverse-path check
        // see it. A machine-wide switch, left on afterwards (other tunnels rely on it too).
        if (family == AF_INET) {
            QFile validMark(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"));
            if (validMark.open(QIODevice::WriteOnly))
                validMark.write("1\n");
        }
    }
    killPoint(step, true);
    return true;
}

// What the user left outside the tunnel: cgroups, their table and a policy rule ahead of ours,
// recorded by split/ into the same record. Undone by split/ from that record.
bool TunnelManager::splitStep(Progress &progress, const TunnelConfig &config)
{
    const QString step = QStringLiteral("split");
    if (!recordStep(progress, step))
        return false;
    QList<QHostAddress> resolvers;
    for (const QString &value : config.dns) {
        if (QHostAddress address; address.setAddress(value))
            resolvers.append(address);
    }
    if (const QString error = m_split.bringUp(progress.owned.name, progress.owned.mark, resolvers); !error.isEmpty())
        return progress.fail(step, error);
    progress.owned.split = m_split.recordJson();
    killPoint(step, true);
    return true;
}

// The tunnel's resolvers and search domains, handed to whoever is in charge of the machine's DNS
// (tunnel_dns.h), which is written down first with what it will make. Undone by that manager.
QCoro::Task<bool> TunnelManager::dnsStep(Progress &progress, const TunnelConfig &config, bool takesAllTraffic)
{
    const QString step = QStringLiteral("dns");
    if (!recordStep(progress, step))
        co_return false;
    const DnsRequest request{progress.owned.name, progress.owned.index, config.dns, takesAllTraffic};
    const AppliedDns applied = m_dns.plan(request);
    progress.owned.dnsManager = applied.manager;
    progress.owned.dnsEntries = applied.entries;
    progress.owned.dnsValues = config.dns;
    record(progress.owned);
    if (const QString error = co_await m_dns.apply(request, applied); !error.isEmpty())
        co_return progress.fail(step, error);
    killPoint(step, true);
    co_return true;
}

QCoro::Task<QString> TunnelManager::takeDown(OwnedTunnel owned, bool keepExclusions)
{
    owned.phase = OwnedTunnel::Phase::Stopping;
    record(owned);
    QStringList failures;
    const std::optional<LinkInfo> link = owned.index ? findLink(owned.index) : std::nullopt;
    const bool linkIsOurs = link && link->name == owned.name && wireguardKind(*link, linkPaths()) == owned.kind;
    // With an interface of that name up again that is not ours, its DNS entry may be someone
    // else's: then only an entry that carries our mark goes.
    const std::optional<LinkInfo> namesake = findLink(owned.name);
    const bool nameTaken = namesake && !linkIsOurs;

    if (!owned.dnsManager.isEmpty() || !owned.dnsEntries.isEmpty()) {
        const AppliedDns applied{owned.dnsManager, owned.dnsEntries};
        const QString error = co_await m_dns.revert(applied, owned.index, linkIsOurs, nameTaken);
        if (!error.isEmpty())
            failures.append(error);
    }
    for (const OwnedTable &table : std::as_const(owned.tables)) {
        qCDebug(lcTunnel).noquote() << "removing nft table" << table.family << kTunnelTable;
        if (const QString error = removeTunnelTable(table.family, table.handle, owned.mark); !error.isEmpty())
            failures.append(error);
    }
    if (const QString error = m_split.takeDown(owned.split, keepExclusions); !error.isEmpty())
        failures.append(error);
    for (const OurRule &rule : std::as_const(owned.rules)) {
        if (const QString error = removeRule(rule); !error.isEmpty())
            failures.append(QStringLiteral("policy rule: ") + error);
    }
    if (linkIsOurs) {
        if (const QString error = co_await deleteLink(owned.index, owned.name, owned.pid, linkPaths()); !error.isEmpty())
            failures.append(error);
    } else if (isOurWireguardGo(owned.pid, owned.name)) {
        // Started, but killed before its interface was written down: end it, and its device goes.
        const QString error = co_await deleteLink(0, owned.name, owned.pid, linkPaths());
        Q_UNUSED(error);
    } else if (!namesake && owned.kind == QLatin1String(kUserspaceWireguard)) {
        // A killed wireguard-go leaves its control socket; the next one must be able to bind.
        QFile::remove(linkPaths().socketFor(owned.name));
    }
    if (owned.index && findLink(owned.index) && linkIsOurs)
        failures.append(QStringLiteral("interface %1 is still there").arg(owned.name));
    if (failures.isEmpty()) {
        m_device.reset();
        if (m_split.active()) {
            // Kept for the tunnel that replaces this one: until its first step they are all the
            // record holds, so that a daemon killed in between still takes them down.
            OwnedTunnel rest;
            rest.name = owned.name;
            rest.phase = OwnedTunnel::Phase::Stopping;
            record(rest);
        } else {
            OwnershipJournal(journalPath()).remove();
            m_owned.reset();
        }
    }
    co_return failures.join(QStringLiteral("; "));
}

QCoro::Task<> TunnelManager::clearLeftovers()
{
    if (!m_owned || ownTunnelUp())
        co_return;
    const QString failure = co_await takeDown(*m_owned);
    if (!failure.isEmpty())
        qCWarning(lcTunnel).noquote() << "clearing what tunnel" << m_interface << "left:" << failure;
}

} // namespace lumivane::tunneld
