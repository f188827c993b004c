/*
 * Asks the kernel over a netlink socket which way a marked packet to one address would go.
 * routeToEndpoint() builds a single request and sends it; while it waits for the acknowledgement,
 * libnl calls onRoute(), which fills the Answer on the caller's stack. The function then sorts out
 * a netlink error, a missing reply, an unusable route and a good one. The socket lives for one
 * call, so nothing is shared between calls.
 */
#include "recovery/endpoint_route.h"

#include <QtEndian>

#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace lumivane::tunneld {

namespace {

struct SocketDeleter
{
    void operator()(nl_sock *socket) const { nl_socket_free(socket); }
};

// "seen" says that a route message was parsed, "usable" that its type lets packets through.
// Keeping them apart gives "no route" and "unreachable by route" their own errors.
struct Answer
{
    bool seen = false;
    bool usable = false;
    EndpointRoute route;
};

// A missing attribute, or one whose length does not fit the family, gives a null address, so the
// copies below never read past the payload.
QHostAddress addressOf(const nlattr *attribute, int family)
{
    if (!attribute)
        return {};
    if (family == AF_INET && nla_len(attribute) == 4) {
        quint32 v4;
        std::memcpy(&v4, nla_data(attribute), 4);
        // Netlink carries the address in network order and QHostAddress takes a host-order number:
        // the bytes 192, 0, 2, 1 become 0xC0000201.
        return QHostAddress(qFromBigEndian(v4));
    }
    if (family == AF_INET6 && nla_len(attribute) == 16)
        return QHostAddress(static_cast<const quint8 *>(nla_data(attribute)));
    return {};
}

int onRoute(nl_msg *message, void *context)
{
    nlmsghdr *header = nlmsg_hdr(message);
    if (header->nlmsg_type != RTM_NEWROUTE)
        return NL_OK;
    auto *answer = static_cast<Answer *>(context);
    const auto *route = static_cast<const rtmsg *>(nlmsg_data(header));
    nlattr *attributes[RTA_MAX + 1] = {};
    if (nlmsg_parse(header, sizeof(rtmsg), attributes, RTA_MAX, nullptr) < 0)
        return NL_SKIP;
    answer->seen = true;
    // Local and broadcast are usable too: an endpoint on this very machine (tests, the demo).
    answer->usable = route->rtm_type == RTN_UNICAST || route->rtm_type == RTN_LOCAL;
    if (attributes[RTA_OIF])
        answer->route.outputInterface = int(nla_get_u32(attributes[RTA_OIF]));
    answer->route.gateway = addressOf(attributes[RTA_GATEWAY], route->rtm_family);
    answer->route.source = addressOf(attributes[RTA_PREFSRC], route->rtm_family);
    return NL_OK;
}

} // namespace

std::optional<EndpointRoute> routeToEndpoint(const QHostAddress &endpoint, quint32 fwmark, QString *error)
{
    auto fail = [&](const QString &why) -> std::optional<EndpointRoute> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const bool v4 = endpoint.protocol() == QAbstractSocket::IPv4Protocol;
    if (!v4 && endpoint.protocol() != QAbstractSocket::IPv6Protocol)
        return fail(QStringLiteral("not an IP address: %1").arg(endpoint.toString()));

    std::unique_ptr<nl_sock, SocketDeleter> socket(nl_socket_alloc());
    if (!socket)
        return fail(QStringLiteral("out of memory"));
    int result = nl_connect(socket.get(), NETLINK_ROUTE);
    if (result < 0)
        return fail(QString::fromUtf8(nl_geterror(result)));
    Answer answer;
    // The callback has to be in place before the request is sent, because the reply is received
    // inside nl_send_sync().
    nl_socket_modify_cb(socket.get(), NL_CB_VALID, NL_CB_CUSTOM, &onRoute, &answer);

    nl_msg *request = nlmsg_alloc_simple(RTM_GETROUTE, 0);
    if (!request)
        return fail(QStringLiteral("out of memory"));
    rtmsg header{};
    header.rtm_family = v4 ? AF_INET : AF_INET6;
    // The full prefix length asks about this one host, not a subnet.
    header.rtm_dst_len = v4 ? 32 : 128;
    nlmsg_append(request, &header, sizeof header, NLMSG_ALIGNTO);
    if (v4) {
        const quint32 address = qToBigEndian(endpoint.toIPv4Address());
        nla_put(request, RTA_DST, 4, &address);
    } else {
        const Q_IPV6ADDR address = endpoint.toIPv6Address();
        nla_put(request, RTA_DST, 16, &address);
    }
    // Without a mark the attribute is left out, and the kernel looks the route up as for an
    // unmarked packet.
    if (fwmark)
        nla_put_u32(request, RTA_MARK, fwmark);
    result = nl_send_sync(socket.get(), request); // frees the request
    if (result < 0)
        return fail(QStringLiteral("no route to %1: %2").arg(endpoint.toString(), QString::fromUtf8(nl_geterror(result))));
    if (!answer.seen)
        return fail(QStringLiteral("no route to %1").arg(endpoint.toString()));
    if (!answer.usable)
        return fail(QStringLiteral("%1 is unreachable by route").arg(endpoint.toString()));
    if (error)
        error->clear();
    return answer.route;
}

} // namespace lumivane::tunneld
