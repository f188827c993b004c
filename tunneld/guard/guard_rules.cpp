/*
 * Turns a GuardInputs into nftables text and answers what that text lets through; nothing here
 * loads it into the kernel. The constructor puts endpoints into the form the kernel sees and keeps
 * the first problem it finds in m_error, after which text() returns nothing. text() describes the
 * whole table and replaces an earlier one, while the provisioning, portal and probe texts only
 * refill sets that text() declares, so they need that table loaded first. letsTunnelTo() predicts
 * the verdict of the rules text() writes, so a change to one has to be matched in the other.
 */
#include "guard/guard_rules.h"
#include "tunnel/tunnel_config.h"

#include <QRegularExpression>

namespace lumivane::tunneld {

namespace {

// RFC 1918, link-local, multicast and limited broadcast; unique-local, link-local and multicast.
constexpr const char *kLan4 = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 }";
constexpr const char *kLan6 = "{ fc00::/7, fe80::/10, ff00::/8 }";
constexpr const char *kDnsPorts = "{ 53, 853 }";

// Builds the `{ address . port, ... }` list for one family, since nftables matches IPv4 and IPv6
// destinations with different expressions. Repeated pairs are written once. An empty result tells
// text() to leave the whole rule out.
QByteArray endpointSet(const QList<GuardEndpoint> &endpoints, QAbstractSocket::NetworkLayerProtocol family)
{
    QByteArrayList elements;
    for (const GuardEndpoint &endpoint : endpoints) {
        const QByteArray element = endpoint.address.toString().toLatin1() + " . " + QByteArray::number(endpoint.port);
        if (endpoint.address.protocol() == family && !elements.contains(element))
            elements << element;
    }
    if (elements.isEmpty())
        return {};
    return "{ " + elements.join(", ") + " }";
}

} // namespace

std::optional<GuardEndpoint> guardEndpointFrom(const QString &text)
{
    // Group 1 is an IPv6 address in brackets, group 2 a dotted IPv4 address, group 3 the port. The
    // brackets separate the address's own colons from the one before the port. Host names do not
    // match. The pattern checks only the shape: an IPv4 part such as 999 gets through here and is
    // refused by setAddress().
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("(?:\\[([0-9a-fA-F:.]+)\\]|([0-9]{1,3}(?:\\.[0-9]{1,3}){3})):([0-9]{1,5})")));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const bool v6 = match.capturedLength(1) > 0;
    QHostAddress address;
    if (!address.setAddress(match.captured(v6 ? 1 : 2)))
        return std::nullopt;
    // The bracketed form also admits digits and dots alone, so an IPv4 address in brackets parses
    // but is refused here.
    if (address.protocol() != (v6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol))
        return std::nullopt;
    // Five digits at most, so toInt() cannot overflow. The range is checked before the cast to 16
    // bits, where 70000 would turn into 4464.
    const int port = match.captured(3).toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return GuardEndpoint{address, static_cast<quint16>(port)};
}

// Writes the form guardEndpointFrom() reads, with brackets around IPv6 only.
QString guardEndpointText(const GuardEndpoint &endpoint)
{
    const QString host = endpoint.address.toString();
    return (endpoint.address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + host + u']' : host) + u':' +
           QString::number(endpoint.port);
}

void setRouteFacts(GuardInputs &inputs, const TunnelConfig &config)
{
    // Cleared first, so that a default route the previous configuration had does not outlive it.
    inputs.routesAllIPv4 = inputs.routesAllIPv6 = false;
    for (const PeerConfig &peer : config.peers) {
        for (const QString &range : peer.allowedIps) {
            const auto [address, length] = QHostAddress::parseSubnet(range.trimmed());
            if (length != 0)
                continue;
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                inputs.routesAllIPv4 = true;
            else if (address.protocol() == QAbstractSocket::IPv6Protocol)
                inputs.routesAllIPv6 = true;
        }
    }
}

GuardRules::GuardRules(GuardInputs inputs) : m_inputs(std::move(inputs))
{
    // A mapped address would never match: the kernel sends such packets as IPv4.
    for (GuardEndpoint &endpoint : m_inputs.endpoints) {
        bool mapped = false;
        // The conversion also succeeds for a plain IPv4 address, hence the protocol check below:
        // only an IPv6 address of the ::ffff: kind is rewritten.
        const quint32 v4 = endpoint.address.toIPv4Address(&mapped);
        if (mapped && endpoint.address.protocol() == QAbstractSocket::IPv6Protocol)
            endpoint.address = QHostAddress(v4);
    }
    // text() puts this name between double quotes without escaping it, so a quote or line break in
    // it would change the ruleset.
    if (!isValidInterfaceName(m_inputs.interfaceName)) {
        m_error = QStringLiteral("the tunnel interface name must be 1 to 15 of a-z A-Z 0-9 _ = + . - and not start with -");
        return;
    }
    if (m_inputs.fwmark == 0) {
        m_error = QStringLiteral("the tunnel's mark must not be 0: unmarked packets would pass as the tunnel's own");
        return;
    }
    for (const GuardEndpoint &endpoint : std::as_const(m_inputs.endpoints)) {
        const auto family = endpoint.address.protocol();
        if ((family != QAbstractSocket::IPv4Protocol && family != QAbstractSocket::IPv6Protocol) || endpoint.port == 0) {
            m_error = QStringLiteral("an endpoint must be an IPv4 or IPv6 address with a port from 1 to 65535");
            return;
        }
        // toString() would append the scope to the address after a percent sign, and the rules
        // match a bare address.
        if (!endpoint.address.scopeId().isEmpty()) {
            m_error = QStringLiteral("an endpoint address must not carry a scope");
            return;
        }
    }
    for (const QHostAddress &resolver : std::as_const(m_inputs.resolvers)) {
        const auto family = resolver.protocol();
        if ((family != QAbstractSocket::IPv4Protocol && family != QAbstractSocket::IPv6Protocol) || !resolver.scopeId().isEmpty()) {
            m_error = QStringLiteral("a resolver must be an IPv4 or IPv6 address without a scope");
            return;
        }
    }
}

// One fully routed family is enough: text() then refuses both families outside the tunnel, not
// just the one it carries. A tunnel that takes only some ranges never gets the kill switch, even
// with the setting on Auto.
bool GuardRules::killSwitch() const
{
    return m_inputs.settings.killSwitch == GuardSettings::Auto && (m_inputs.routesAllIPv4 || m_inputs.routesAllIPv6);
}

// True when the tunnel takes all of IPv6 but not all of IPv4, so that IPv4 would go around it.
// This does not depend on the kill switch setting. When both families or neither are fully routed,
// this and blocksIPv6() are both false.
bool GuardRules::blocksIPv4() const
{
    return m_inputs.routesAllIPv6 && !m_inputs.routesAllIPv4;
}

bool GuardRules::blocksIPv6() const
{
    return m_inputs.routesAllIPv4 && !m_inputs.routesAllIPv6;
}

// Follows the order of the output chain: a listed endpoint passes, the kill switch refuses any
// other, and without it only the blocked family is refused. With routesAllIPv4 alone and the kill
// switch off, an unlisted IPv4 endpoint gives true and an unlisted IPv6 one false. The endpoint is
// taken by value because a mapped address is rewritten as in the constructor, or it would not
// compare equal to the stored one.
bool GuardRules::letsTunnelTo(GuardEndpoint endpoint) const
{
    bool mapped = false;
    const quint32 v4 = endpoint.address.toIPv4Address(&mapped);
    if (mapped && endpoint.address.protocol() == QAbstractSocket::IPv6Protocol)
        endpoint.address = QHostAddress(v4);
    if (!needed() || m_inputs.endpoints.contains(endpoint))
        return true;
    if (killSwitch())
        return false;
    return endpoint.address.protocol() == QAbstractSocket::IPv6Protocol ? !blocksIPv6() : !blocksIPv4();
}

QByteArray GuardRules::removalText()
{
    const QByteArray table = QByteArray(kFamily) + ' ' + kTable;
    // "add" makes the "delete" succeed when there is no such table, inside the same transaction.
    return "add table " + table + "\ndelete table " + table + '\n';
}

QByteArray GuardRules::provisioningText(const QHostAddress &node, int seconds)
{
    const QByteArray table = QByteArray(kFamily) + ' ' + kTable;
    // Both sets are emptied first, so a call replaces the earlier node and its remaining time
    // instead of adding a second one. A null address has neither family and leaves just the
    // flushes, which closes the opening.
    QByteArray text = "flush set " + table + " provisioning4\nflush set " + table + " provisioning6\n";
    const auto family = node.protocol();
    if (family == QAbstractSocket::IPv4Protocol || family == QAbstractSocket::IPv6Protocol) {
        text += "add element " + table + (family == QAbstractSocket::IPv4Protocol ? " provisioning4" : " provisioning6") + " { " +
                node.toString().toLatin1() + " timeout " + QByteArray::number(seconds) + "s }\n";
    }
    return text;
}

QByteArray GuardRules::portalText(const QList<QHostAddress> &resolvers, int seconds)
{
    const QByteArray table = QByteArray(kFamily) + ' ' + kTable;
    QByteArray text;
    for (const char *set : {"portal_web", "portal_dns4", "portal_dns6"})
        text += "flush set " + table + ' ' + set + '\n';
    // Just the flushes remain, which closes the window at once.
    if (seconds <= 0)
        return text;
    // The time is attached to each element, so the kernel drops them by itself; with 120 seconds
    // each one ends in ` timeout 120s`.
    const QByteArray timeout = " timeout " + QByteArray::number(seconds) + 's';
    QByteArrayList ports, dns4, dns6;
    for (const quint16 port : kPortalPorts)
        ports << QByteArray::number(port) + timeout;
    for (const QHostAddress &resolver : resolvers) {
        const QByteArray element = resolver.toString().toLatin1() + timeout;
        // An unusable resolver is skipped rather than failing the window, unlike in the
        // constructor, where it is an error. The web ports are opened even if no resolver is left.
        if (resolver.protocol() == QAbstractSocket::IPv4Protocol && resolver.scopeId().isEmpty() && !dns4.contains(element))
            dns4 << element;
        else if (resolver.protocol() == QAbstractSocket::IPv6Protocol && resolver.scopeId().isEmpty() && !dns6.contains(element))
            dns6 << element;
    }
    text += "add element " + table + " portal_web { " + ports.join(", ") + " }\n";
    if (!dns4.isEmpty())
        text += "add element " + table + " portal_dns4 { " + dns4.join(", ") + " }\n";
    if (!dns6.isEmpty())
        text += "add element " + table + " portal_dns6 { " + dns6.join(", ") + " }\n";
    return text;
}

QByteArray GuardRules::portalProbeText(const QHostAddress &address, quint16 port, int seconds)
{
    const QByteArray table = QByteArray(kFamily) + ' ' + kTable;
    QByteArray text = "flush set " + table + " portal_probe4\nflush set " + table + " portal_probe6\n";
    const auto family = address.protocol();
    // No time, port 0 or an address of neither family gives just the flushes, which ends the
    // probe. Otherwise exactly one address and port pair is opened, where portal_web opens its
    // ports towards every destination.
    if (seconds > 0 && port != 0 && (family == QAbstractSocket::IPv4Protocol || family == QAbstractSocket::IPv6Protocol)) {
        text += "add element " + table + (family == QAbstractSocket::IPv4Protocol ? " portal_probe4" : " portal_probe6") + " { " +
                address.toString().toLatin1() + " . " + QByteArray::number(port) + " timeout " + QByteArray::number(seconds) + "s }\n";
    }
    return text;
}

QByteArray GuardRules::text() const
{
    if (!m_error.isEmpty())
        return {};
    // Inputs that need no guard still give text, so that loading it clears a table left from
    // earlier inputs.
    if (!needed())
        return removalText();

    const bool all = killSwitch();
    const QByteArray tunnel = '"' + m_inputs.interfaceName.toLatin1() + '"';
    const QByteArray mark = "0x" + QByteArray::number(m_inputs.fwmark, 16);
    // With the kill switch off the local networks are not ours to close, for IPv6 as for IPv4.
    const bool lan = m_inputs.settings.allowLan || !all;

    QByteArrayList output{
        "type filter hook output priority filter; policy accept;",
        "oifname \"lo\" accept",
        "oifname " + tunnel + " accept",
    };
    // The one exception for what is not the tunnel's: the user chose to leave these out of it.
    if (m_inputs.exclusionMark != 0 && m_inputs.exclusionMark != m_inputs.fwmark)
        output << "meta mark 0x" + QByteArray::number(m_inputs.exclusionMark, 16) + " accept";
    // Mark and destination must both match: a marked packet to another address does not pass here,
    // nor does another program's unmarked packet to the endpoint.
    if (const QByteArray v4 = endpointSet(m_inputs.endpoints, QAbstractSocket::IPv4Protocol); !v4.isEmpty())
        output << "meta mark " + mark + " ip daddr . udp dport " + v4 + " accept";
    if (const QByteArray v6 = endpointSet(m_inputs.endpoints, QAbstractSocket::IPv6Protocol); !v6.isEmpty())
        output << "meta mark " + mark + " ip6 daddr . udp dport " + v6 + " accept";
    // The daemon's own lookups of endpoint names, marked as the tunnel's packets are.
    QByteArrayList resolvers4, resolvers6;
    for (const QHostAddress &resolver : std::as_const(m_inputs.resolvers)) {
        const QByteArray text = resolver.toString().toLatin1();
        QByteArrayList &list = resolver.protocol() == QAbstractSocket::IPv4Protocol ? resolvers4 : resolvers6;
        if (!list.contains(text))
            list << text;
    }
    const QByteArray lookup = " meta l4proto { tcp, udp } th dport 53 accept";
    if (!resolvers4.isEmpty())
        output << "meta mark " + mark + " ip daddr { " + resolvers4.join(", ") + " }" + lookup;
    if (!resolvers6.isEmpty())
        output << "meta mark " + mark + " ip6 daddr { " + resolvers6.join(", ") + " }" + lookup;
    // A node being asked for this device's configuration while the guard blocks (GuardKeeper).
    const QByteArray provisioning = " tcp dport " + QByteArray::number(kProvisioningPort) + " accept";
    // These rules are present from the start but match nothing, because the sets are created
    // empty. Filling a set later opens the way without reloading the table.
    output << "ip daddr @provisioning4" + provisioning << "ip6 daddr @provisioning6" + provisioning;
    // A network's sign-in page (GuardKeeper::openPortalWindow): its name lookups and the page, for
    // as long as the window's elements live; and the daemon's own look at whether there is one.
    const QByteArray dns = " meta l4proto { tcp, udp } th dport 53 accept";
    output << "tcp dport @portal_web accept"
           << "ip daddr @portal_dns4" + dns << "ip6 daddr @portal_dns6" + dns;
    // Marked as the tunnel's packets are: a tunnel without an endpoint lets nothing marked out.
    if (!m_inputs.endpoints.isEmpty())
        output << "meta mark " + mark + " ip daddr . tcp dport @portal_probe4 accept"
               << "meta mark " + mark + " ip6 daddr . tcp dport @portal_probe6 accept";
    // What the link itself needs: DHCP and DHCPv6 requests, neighbour discovery and multicast
    // group reports. Without them the machine could lose its address or fail to find its router,
    // and the tunnel would go down with it. The hop limits are those the protocols use: 255 shows
    // a packet that no router has forwarded, 1 keeps it on the link.
    output << "meta nfproto ipv4 udp sport 68 udp dport 67 accept"
           << "meta nfproto ipv6 udp sport 546 udp dport 547 accept"
           << "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept"
           << "icmpv6 type { mld-listener-report, mld-listener-done, mld2-listener-report } ip6 hoplimit 1 accept";

    // The node may answer what went out through the tunnel, and open nothing behind this machine
    // (its local network, containers) when it forwards.
    QByteArrayList forward{
        "type filter hook forward priority filter; policy accept;",
        "oifname " + tunnel + " accept",
        "iifname " + tunnel + " ct state established,related accept",
        "iifname " + tunnel + " drop",
    };

    // What both chains refuse once the tunnel's own traffic has passed: everything, or only the
    // family the tunnel does not take.
    QByteArrayList tail;
    // With the kill switch off, the family that is not blocked leaves the chain here, before the
    // DNS and refusal rules. For routesAllIPv4 alone the tail is: accept IPv4, refuse DNS, accept
    // kLan6, refuse the rest; so IPv6 reaches local addresses only.
    if (!all && blocksIPv6())
        tail << "meta nfproto ipv4 accept";
    if (!all && blocksIPv4())
        tail << "meta nfproto ipv6 accept";
    // Has to stand before the local network rules: otherwise a resolver on the local network,
    // often the router, would be asked outside the tunnel.
    tail << "meta l4proto { tcp, udp } th dport " + QByteArray(kDnsPorts) + " goto refuse";
    if (lan && (all || blocksIPv4()))
        tail << "ip daddr " + QByteArray(kLan4) + " accept";
    if (lan && (all || blocksIPv6()))
        tail << "ip6 daddr " + QByteArray(kLan6) + " accept";
    // Ends both chains for whatever is left, so their accept policy never decides about a packet
    // that gets this far.
    tail << "goto refuse";
    output << tail;
    forward << tail;

    // Answers instead of dropping silently, so that programs fail at once and do not wait for a
    // timeout. TCP gets a reset; the second rule takes everything else.
    const QByteArrayList refuse{
        "meta l4proto tcp reject with tcp reset",
        "reject with icmpx type admin-prohibited",
    };

    const auto chain = [](const char *name, const QByteArrayList &rules) {
        return "\tchain " + QByteArray(name) + " {\n\t\t" + rules.join("\n\t\t") + "\n\t}\n";
    };
    // The timeout flag is what allows the elements added later to carry their own expiry.
    const auto set = [](const char *name, const char *type) {
        return "\tset " + QByteArray(name) + " {\n\t\ttype " + type + "\n\t\tflags timeout\n\t}\n";
    };
    const QByteArray sets = set("provisioning4", "ipv4_addr") + set("provisioning6", "ipv6_addr") +
                            set("portal_web", "inet_service") + set("portal_dns4", "ipv4_addr") +
                            set("portal_dns6", "ipv6_addr") + set("portal_probe4", "ipv4_addr . inet_service") +
                            set("portal_probe6", "ipv6_addr . inet_service");
    // The old table goes and the new one comes in the same text, so loading it as one transaction
    // leaves no moment without rules. The sets come back empty each time, which closes a
    // provisioning, portal or probe opening unless the caller fills it again, as
    // GuardKeeper::change() does for the sign-in window.
    return removalText() + "table " + kFamily + ' ' + kTable + " {\n" + sets + chain("output", output) +
           chain("forward", forward) + chain("refuse", refuse) + "}\n";
}

} // namespace lumivane::tunneld
