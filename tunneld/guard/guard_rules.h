#pragma once

#include "guard/guard_settings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

namespace lumivane::tunneld {

struct TunnelConfig;

// Where the tunnel's own encrypted packets go: a resolved address, never a host name.
struct GuardEndpoint
{
    QHostAddress address;
    quint16 port = 0;

    bool operator==(const GuardEndpoint &) const = default;
};

// "192.0.2.1:51820" or "[2001:db8::1]:51820"; nullopt for anything else (host names included).
std::optional<GuardEndpoint> guardEndpointFrom(const QString &text);
QString guardEndpointText(const GuardEndpoint &endpoint);

// Everything the guard table is built from.
struct GuardInputs
{
    QString interfaceName; // the tunnel's link
    quint32 fwmark = 0;    // the mark the tunnel's own socket puts on its packets
    quint32 exclusionMark = 0; // the mark of applications left outside the tunnel; 0: none
    QList<GuardEndpoint> endpoints;
    GuardSettings settings;
    bool routesAllIPv4 = false; // some peer takes 0.0.0.0/0
    bool routesAllIPv6 = false; // some peer takes ::/0
    // The resolvers in force before the tunnel's DNS: the daemon's own lookups of endpoint names
    // reach them outside the tunnel, marked with `fwmark` (and nothing else does).
    QList<QHostAddress> resolvers;

    bool operator==(const GuardInputs &) const = default;
};

// Fills in the two route facts from a parsed configuration.
void setRouteFacts(GuardInputs &inputs, const TunnelConfig &config);

// The nftables text of our guard table. Everything leaving the machine (and everything it
// forwards) outside the tunnel is refused at once (TCP reset, ICMP administratively prohibited)
// so programs fail fast instead of hanging:
//  - kill switch: all of it, except loopback, the tunnel, the tunnel's own UDP to its endpoints
//    (recognised by its mark), packets of the applications the user left outside the tunnel (by
//    their mark, DNS to the network's resolvers included), DHCP and neighbour discovery, and the
//    local networks when allowed; on whenever the tunnel takes all of either family, since the
//    other would go around it;
//  - the other family: a tunnel that takes all of one family and not all of the other blocks the
//    other (but its local networks) whether the kill switch is on or not. An IPv6 address with a
//    few IPv6 routes does not count as taking IPv6: the rest of it would still go around.
// DNS (53 and 853, TCP and UDP) of everything else never goes anywhere but the tunnel while any of
// this applies. A packet that comes in from the tunnel is forwarded only as an answer to one that
// went out.
class GuardRules
{
public:
    static constexpr const char *kFamily = "inet";
    static constexpr const char *kTable = "lumivane_guard";
    // Every table of ours is named with this prefix, whatever its family.
    static constexpr const char *kTablePrefix = "lumivane";

    explicit GuardRules(GuardInputs inputs);

    // Why these inputs cannot be guarded; empty when they can.
    QString error() const { return m_error; }
    bool killSwitch() const;
    // The family blocks outside the tunnel, its local networks aside, even with the kill switch off.
    bool blocksIPv4() const;
    bool blocksIPv6() const;
    // False when none applies: then text() only removes the table.
    bool needed() const { return killSwitch() || blocksIPv4() || blocksIPv6(); }
    // Whether the tunnel's own packets to `endpoint` pass (the local networks' exception aside).
    bool letsTunnelTo(GuardEndpoint endpoint) const;

    // One transaction that replaces whatever table of this name exists with the one these inputs
    // call for. Empty when error() is not.
    QByteArray text() const;

    // Removes the table if it exists; nothing else.
    static QByteArray removalText();

    // The node whose provisioning port (TCP 5000) may be reached outside the tunnel while the
    // guard blocks, for `seconds` at most: one node at a time, the set emptied first. An address
    // of neither family only empties the sets.
    static constexpr int kProvisioningPort = 5000;
    static QByteArray provisioningText(const QHostAddress &node, int seconds);

    // The sign-in window of a network that wants a page seen before it carries anything: for
    // `seconds`, DNS to `resolvers` (the network's own) and HTTP and HTTPS leave outside the
    // tunnel, as the kernel's element timeouts end it whether or not the daemon is still there.
    // `seconds` 0 closes it. DHCP passes anyway.
    static constexpr quint16 kPortalPorts[] = {80, 443};
    static QByteArray portalText(const QList<QHostAddress> &resolvers, int seconds);

    // The daemon's own look at a page outside the tunnel (whether the network wants a sign-in):
    // its socket carries `mark`, and `address`:`port` over TCP passes for `seconds` (0 closes it).
    static QByteArray portalProbeText(const QHostAddress &address, quint16 port, int seconds);

private:
    GuardInputs m_inputs;
    QString m_error;
};

} // namespace lumivane::tunneld
