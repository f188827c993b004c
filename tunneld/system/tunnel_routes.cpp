/*
 * Adds and lists the tunnel's addresses and routes by building rtnetlink messages by hand and
 * handing them to NetlinkSocket. Adding goes from a Prefix through addressBytes and putAddress
 * into a message, and the kernel's answer comes back as an empty string or an error text. Listing
 * goes the other way: listRoutes dumps one family into SeenRoute entries, which routesThrough and
 * tableHasRoutes then compare themselves, because the kernel's own filtering is not a given.
 * Nothing is kept between calls, which is what lets the two Aside variants run the plain functions
 * on another thread.
 */
#include "system/tunnel_routes.h"

#include "system/netlink_socket.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include <qcoro/qcorofuture.h>

#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/socket.h>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>


namespace lumivane::tunneld {

namespace {

QByteArray addressBytes(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = qToBigEndian(address.toIPv4Address());
        return QByteArray(reinterpret_cast<const char *>(&v4), 4);
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(v6.c), 16);
}

void putAddress(nl_msg *message, int attribute, const QHostAddress &address)
{
    const QByteArray bytes = addressBytes(address);
    nla_put(message, attribute, int(bytes.size()), bytes.constData());
}

// One route as the kernel told it. A default route carries no destination, so `dst` stays empty,
// and `oif` stays 0 for a route that names no single interface.
struct SeenRoute
{
    quint32 table = 0;
    int oif = 0;
    int dstLength = 0;
    QByteArray dst;
};

// Every route of the family; with a table or an interface, the kernel leaves the others out where
// it can (strict dump requests, Linux 4.20 on), and so does the caller.
QList<SeenRoute> listRoutes(int family, quint32 table = 0, int oif = 0)
{
    QList<SeenRoute> routes;
    NetlinkSocket socket(NETLINK_ROUTE);
    nl_msg *message = nlmsg_alloc_simple(RTM_GETROUTE, 0);
    rtmsg header{};
    header.rtm_family = quint8(family);
    const int strict = 1;
    // Filtering is asked for only when the kernel accepts the strict option. On an older kernel
    // setsockopt fails, the request goes out unfiltered and the answer holds all tables, so
    // callers must compare table and interface again.
    const bool filtered = (table || oif) && socket.ok() &&
                          setsockopt(nl_socket_get_fd(socket.get()), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict) == 0;
    // The header field has eight bits. Table 254 fits; a table such as 1000 is sent as unspecified
    // here, and the RTA_TABLE attribute below carries the full number.
    if (filtered)
        header.rtm_table = table < 256 ? quint8(table) : quint8(RT_TABLE_UNSPEC);
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    if (filtered && table)
        nla_put_u32(message, RTA_TABLE, table);
    if (filtered && oif)
        nla_put_u32(message, RTA_OIF, quint32(oif));
    socket.dump(message, [&routes](nlmsghdr *answer) {
        if (answer->nlmsg_type != RTM_NEWROUTE)
            return;
        auto *route = static_cast<rtmsg *>(nlmsg_data(answer));
        SeenRoute seen;
        seen.table = route->rtm_table;
        seen.dstLength = route->rtm_dst_len;
        nlattr *attrs[RTA_MAX + 1] = {};
        if (nlmsg_parse(answer, sizeof(rtmsg), attrs, RTA_MAX, nullptr) < 0)
            return;
        // The attribute wins over the header's eight-bit field, which cannot hold a table number
        // above 255.
        if (attrs[RTA_TABLE])
            seen.table = nla_get_u32(attrs[RTA_TABLE]);
        if (attrs[RTA_OIF])
            seen.oif = int(nla_get_u32(attrs[RTA_OIF]));
        if (attrs[RTA_DST])
            seen.dst = QByteArray(static_cast<const char *>(nla_data(attrs[RTA_DST])), nla_len(attrs[RTA_DST]));
        routes.append(seen);
    });
    return routes;
}

// Builds the request without sending it, so that addRoute can send one and addRoutes a whole
// batch. With NLM_F_EXCL a route that already exists is reported as an error instead of being
// replaced.
nl_msg *routeMessage(int ifindex, const Prefix &destination, quint32 table)
{
    nl_msg *message = nlmsg_alloc_simple(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    rtmsg header{};
    header.rtm_family = quint8(destination.family());
    header.rtm_dst_len = quint8(destination.length);
    header.rtm_table = table < 256 ? quint8(table) : quint8(RT_TABLE_UNSPEC);
    header.rtm_protocol = RTPROT_BOOT;
    // Link scope: the destination is reached directly through the interface, with no gateway.
    header.rtm_scope = RT_SCOPE_LINK;
    header.rtm_type = RTN_UNICAST;
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    nla_put_u32(message, RTA_TABLE, table);
    putAddress(message, RTA_DST, destination.address);
    nla_put_u32(message, RTA_OIF, quint32(ifindex));
    return message;
}

} // namespace

// Hashes the same two fields that operator== compares, as QSet needs: equal prefixes must have
// equal hashes.
size_t qHash(const Prefix &prefix, size_t seed)
{
    return qHashMulti(seed, prefix.address, prefix.length);
}

int Prefix::family() const
{
    return address.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
}

std::optional<Prefix> parsePrefix(const QString &text)
{
    const qsizetype slash = text.indexOf(u'/');
    Prefix prefix;
    if (!prefix.address.setAddress(slash < 0 ? text : text.left(slash)))
        return std::nullopt;
    const int full = prefix.family() == AF_INET6 ? 128 : 32;
    if (slash < 0) {
        prefix.length = full;
        return prefix;
    }
    bool ok = false;
    prefix.length = text.mid(slash + 1).toInt(&ok);
    if (!ok || prefix.length < 0 || prefix.length > full)
        return std::nullopt;
    return prefix;
}

QString addAddress(int ifindex, const Prefix &prefix)
{
    NetlinkSocket socket(NETLINK_ROUTE);
    nl_msg *message = nlmsg_alloc_simple(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    ifaddrmsg header{};
    header.ifa_family = quint8(prefix.family());
    header.ifa_prefixlen = quint8(prefix.length);
    header.ifa_index = quint32(ifindex);
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    // On a point-to-point link IFA_ADDRESS would name the peer; giving both attributes the same
    // value says that there is none.
    putAddress(message, IFA_LOCAL, prefix.address);
    putAddress(message, IFA_ADDRESS, prefix.address);
    const int result = socket.request(message);
    return result == 0 ? QString() : errnoText(result);
}

QString addRoute(int ifindex, const Prefix &destination, quint32 table)
{
    NetlinkSocket socket(NETLINK_ROUTE);
    const int result = socket.request(routeMessage(ifindex, destination, table));
    return result == 0 ? QString() : errnoText(result);
}

QString addRoutes(int ifindex, const QList<Prefix> &destinations, quint32 table)
{
    if (destinations.isEmpty())
        return {};
    NetlinkSocket socket(NETLINK_ROUTE);
    // Checked before the messages are built, so that none is allocated for a socket that cannot
    // send them.
    if (!socket.ok())
        return socket.error();
    QList<nl_msg *> messages;
    messages.reserve(destinations.size());
    for (const Prefix &destination : destinations)
        messages.append(routeMessage(ifindex, destination, table));
    const QList<int> results = socket.requestAll(messages);
    qsizetype failed = 0;
    QString first;
    // Results are matched to destinations by position. Routes that were accepted stay in place
    // when others fail; nothing is rolled back here. With three failures the text names the first
    // and ends in "(and 2 more)".
    for (qsizetype i = 0; i < results.size(); ++i) {
        if (results[i] == 0)
            continue;
        if (failed++ == 0)
            first = QStringLiteral("%1: %2").arg(destinations[i].text(), errnoText(results[i]));
    }
    if (failed > 1)
        first += QStringLiteral(" (and %1 more)").arg(failed - 1);
    return first;
}

QSet<Prefix> routesThrough(int ifindex, quint32 table)
{
    QSet<Prefix> present;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const SeenRoute &route : listRoutes(family, table, ifindex)) {
            if (route.table != table || route.oif != ifindex)
                continue;
            Prefix prefix;
            prefix.length = route.dstLength;
            if (route.dst.size() == 4) {
                prefix.address = QHostAddress(qFromBigEndian<quint32>(route.dst.constData()));
            } else if (route.dst.size() == 16) {
                prefix.address = QHostAddress(reinterpret_cast<const quint8 *>(route.dst.constData()));
            } else if (route.dst.isEmpty()) {
                prefix.address = family == AF_INET6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4);
            } else {
                continue;
            }
            present.insert(prefix);
        }
    }
    return present;
}

QCoro::Task<QString> addRoutesAside(int ifindex, QList<Prefix> destinations, quint32 table)
{
    // The lambda holds copies, so the worker does not depend on this coroutine's frame should the
    // caller stop waiting.
    QFuture<QString> added = QtConcurrent::run([ifindex, destinations, table] { return addRoutes(ifindex, destinations, table); });
    const QString error = co_await added;
    co_return error;
}

QCoro::Task<QSet<Prefix>> routesThroughAside(int ifindex, quint32 table)
{
    QFuture<QSet<Prefix>> listed = QtConcurrent::run([ifindex, table] { return routesThrough(ifindex, table); });
    QSet<Prefix> present = co_await listed;
    co_return present;
}

bool tableHasRoutes(quint32 table)
{
    for (const int family : {AF_INET, AF_INET6}) {
        // Listed without a filter; the comparison below picks the table, and the first match ends
        // the search.
        for (const SeenRoute &route : listRoutes(family)) {
            if (route.table == table)
                return true;
        }
    }
    return false;
}

int linkMtu(int ifindex)
{
    NetlinkSocket socket(NETLINK_ROUTE);
    nl_msg *message = nlmsg_alloc_simple(RTM_GETLINK, 0);
    ifinfomsg header{};
    header.ifi_index = ifindex;
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    int mtu = 0;
    socket.ask(message, [&mtu](nlmsghdr *answer) {
        nlattr *attrs[IFLA_MAX + 1] = {};
        if (answer->nlmsg_type == RTM_NEWLINK && nlmsg_parse(answer, sizeof(ifinfomsg), attrs, IFLA_MAX, nullptr) == 0 &&
            attrs[IFLA_MTU])
            mtu = int(nla_get_u32(attrs[IFLA_MTU]));
    });
    return mtu;
}

bool ipv6Available()
{
    // The file is missing where the kernel has no IPv6 settings at all, which counts as no IPv6.
    // Otherwise "0" means enabled.
    QFile disabled(QStringLiteral("/proc/sys/net/ipv6/conf/all/disable_ipv6"));
    if (!disabled.open(QIODevice::ReadOnly))
        return false;
    return disabled.readAll().trimmed() == "0";
}

} // namespace lumivane::tunneld
