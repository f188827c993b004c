/*
 * Builds nft command text for the exclusions' table and returns it without running anything.
 * chainsText writes the fixed chains that restore, set and save the mark, redirect DNS and rewrite
 * source addresses. membersText fills the one chain that changes, the members' chain that the
 * output chain jumps to, so it needs chainsText's chains to exist. Both must be given the same
 * mark, or marked packets would miss the other rules.
 */
#include "split/split_rules.h"

namespace lumivane::tunneld {

namespace {

QByteArray hex(quint32 value)
{
    return "0x" + QByteArray::number(value, 16);
}

QByteArray addressSet(const QList<QHostAddress> &addresses, QAbstractSocket::NetworkLayerProtocol family)
{
    // Addresses with a scope, such as fe80::1%eth0, are left out, and so are duplicates. When
    // nothing remains the result is empty rather than "{  }", which lets chainsText skip the
    // family.
    QByteArrayList elements;
    for (const QHostAddress &address : addresses) {
        const QByteArray element = address.toString().toLatin1();
        if (address.protocol() == family && address.scopeId().isEmpty() && !elements.contains(element))
            elements << element;
    }
    return elements.isEmpty() ? QByteArray() : "{ " + elements.join(", ") + " }";
}

std::optional<QHostAddress> firstOf(const QList<QHostAddress> &addresses, QAbstractSocket::NetworkLayerProtocol family)
{
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == family && address.scopeId().isEmpty())
            return address;
    }
    return std::nullopt;
}

QByteArray quoted(const QString &text)
{
    QByteArray out = text.toUtf8();
    // Backslashes go first; the other way round, those added before quotes would be doubled.
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
}

} // namespace

QByteArray SplitRules::chainsText(const QString &interfaceName, quint32 mark, const QList<QHostAddress> &tunnelDns,
                                  const QList<QHostAddress> &networkDns)
{
    const QByteArray table = QByteArray(kFamily) + ' ' + kTable;
    const QByteArray m = hex(mark);
    const QByteArray tunnel = '"' + interfaceName.toLatin1() + '"';
    QByteArray out;
    // Made before the output chain, whose jump rule refers to it.
    out += "add chain " + table + ' ' + kMembersChain + '\n';
    // Marked before the route is looked up again (a route chain reroutes a packet whose mark it
    // changed); a connection once marked stays so, whatever its later packets' sockets.
    out += "add chain " + table + " output { type route hook output priority mangle; policy accept; }\n";
    // The order of these three rules matters: a known connection gets its mark back, a packet
    // still without it is tested against the members, and a mark just set is then saved to the
    // connection.
    out += "add rule " + table + " output ct mark " + m + " meta mark set ct mark\n";
    out += "add rule " + table + " output meta mark != " + m + " jump " + kMembersChain + '\n';
    out += "add rule " + table + " output meta mark " + m + " ct mark set meta mark\n";
    // Answers carry the mark from conntrack, so the reverse-path check finds the way they came.
    out += "add chain " + table + " prerouting { type filter hook prerouting priority mangle; policy accept; }\n";
    out += "add rule " + table + " prerouting ct mark " + m + " meta mark set ct mark\n";
    // DNS: the tunnel's resolvers are what resolv.conf names now; excluded programs ask the ones
    // the network gave instead.
    out += "add chain " + table + " dns { type nat hook output priority -100; policy accept; }\n";
    for (const auto family : {QAbstractSocket::IPv4Protocol, QAbstractSocket::IPv6Protocol}) {
        const QByteArray from = addressSet(tunnelDns, family);
        const std::optional<QHostAddress> to = firstOf(networkDns, family);
        // dnat cannot cross address families, so a family needs both a tunnel resolver to match
        // and a network resolver to send to; otherwise it gets no rule.
        if (from.isEmpty() || !to)
            continue;
        const QByteArray ip = family == QAbstractSocket::IPv6Protocol ? "ip6" : "ip";
        out += "add rule " + table + " dns meta mark " + m + ' ' + ip + " daddr " + from +
               " meta l4proto { tcp, udp } th dport 53 dnat " + ip + " to " + to->toString().toLatin1() + '\n';
    }
    out += "add chain " + table + " postrouting { type nat hook postrouting priority srcnat; policy accept; }\n";
    // Loopback and tunnel traffic keep their source address. oifname compares names, so the
    // tunnel's interface need not exist when the rule is loaded.
    out += "add rule " + table + " postrouting meta mark " + m + " oifname != { \"lo\", " + tunnel + " } masquerade\n";
    return out;
}

QByteArray SplitRules::membersText(quint32 mark, const QList<ExcludedCgroup> &members)
{
    const QByteArray chain = QByteArray(kFamily) + ' ' + kTable + ' ' + kMembersChain;
    // With no members only the flush remains, so no new connection is marked; connections already
    // marked keep the mark in conntrack.
    QByteArray out = "flush chain " + chain + '\n';
    for (const ExcludedCgroup &member : members) {
        // nft compares the socket's ancestor cgroup at this level, so processes in cgroups below
        // the member match too. Level 2 goes with a path such as "user.slice/user-1000.slice".
        out += "add rule " + chain + " socket cgroupv2 level " + QByteArray::number(member.level) + ' ' + quoted(member.nftPath) +
               " meta skuid " + QByteArray::number(member.uid) + " meta mark set " + hex(mark) + '\n';
    }
    return out;
}

} // namespace lumivane::tunneld
