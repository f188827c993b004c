/*
 * Sets up and reads WireGuard devices through two interchangeable implementations of one
 * interface: text requests over wireguard-go's Unix socket, and generic netlink to the kernel. In
 * both, configure replaces the device's whole peer list, while setEndpoint and setListenPort
 * change one value and leave the rest. The userspace side opens a fresh connection for each
 * request; the kernel side opens its netlink socket on first use and keeps it, and has SetMessages
 * split large settings into messages that must be sent in order. Apart from the devices,
 * resolveEndpoint turns "host:port" into an address they can be given.
 */
#include "system/wireguard_device.h"

#include "system/netlink_socket.h"

#include <QHostInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorosignal.h>

#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace lumivane::tunneld {

using namespace std::chrono_literals;

namespace {

// ---- wireguard-go: the cross-platform text protocol on its Unix socket ----

QByteArray hexKey(const QByteArray &key)
{
    return key.toHex();
}

// Requests are "key=value" lines closed by an empty line. set() is for requests whose answer is
// just success or an errno; read() parses the answer itself. Both go through exchange().
class UserspaceDevice final : public WireguardDevice
{
public:
    explicit UserspaceDevice(QString socketPath) : m_socketPath(std::move(socketPath)) {}

    // The order of the lines carries meaning: device settings come first, and each public_key line
    // opens a peer that the lines after it belong to.
    QCoro::Task<QString> configure(DeviceSettings settings) override
    {
        QByteArray request = "set=1\nprivate_key=" + hexKey(settings.privateKey) + '\n';
        // Without a port the line is left out and the device keeps the one it has. The mark below
        // is sent even when it is 0, which clears it.
        if (settings.listenPort)
            request += "listen_port=" + QByteArray::number(*settings.listenPort) + '\n';
        // replace_peers must come before the first peer: it drops the peers the device had, so
        // that those listed next are the whole set.
        request += "fwmark=" + QByteArray::number(settings.fwmark) + "\nreplace_peers=true\n";
        for (const DevicePeer &peer : std::as_const(settings.peers)) {
            request += "public_key=" + hexKey(peer.publicKey) + '\n';
            if (!peer.presharedKey.isEmpty())
                request += "preshared_key=" + hexKey(peer.presharedKey) + '\n';
            // A peer without an endpoint is still added; the device learns its address when that
            // peer makes contact.
            if (!peer.endpoint.isNull())
                request += "endpoint=" + peer.endpoint.text().toLatin1() + '\n';
            request += "persistent_keepalive_interval=" + QByteArray::number(peer.persistentKeepalive) + '\n';
            request += "replace_allowed_ips=true\n";
            for (const Prefix &allowed : peer.allowedIps)
                request += "allowed_ip=" + allowed.text().toLatin1() + '\n';
        }
        // The last line already ends in a newline, so this one makes the empty line that closes
        // the request.
        co_return co_await set(request + '\n');
    }

    QCoro::Task<DeviceStatus> read() override
    {
        DeviceStatus status;
        const std::optional<QByteArray> reply = co_await exchange("get=1\n\n");
        if (!reply) {
            status.error = QStringLiteral("wireguard-go did not answer on %1").arg(m_socketPath);
            co_return status;
        }
        // Points at the peer whose lines are being read, and is null while the device's own lines
        // come. It is taken anew after every append, because growing the list can move its
        // entries.
        PeerStatus *peer = nullptr;
        for (const QByteArray &line : reply->split('\n')) {
            // Skips the empty lines at the end of the answer and anything without a key.
            const qsizetype equals = line.indexOf('=');
            if (equals <= 0)
                continue;
            const QByteArray key = line.left(equals);
            const QByteArray value = line.mid(equals + 1);
            if (key == "public_key") {
                PeerStatus added;
                added.publicKey = QByteArray::fromHex(value);
                status.peers.append(added);
                peer = &status.peers.last();
            } else if (key == "listen_port") {
                status.listenPort = value.toInt();
            } else if (key == "errno" && value != "0") {
                status.error = QStringLiteral("wireguard-go answered errno %1").arg(QString::fromLatin1(value));
            } else if (peer && key == "rx_bytes") {
                peer->rxBytes = value.toLongLong();
            } else if (peer && key == "tx_bytes") {
                peer->txBytes = value.toLongLong();
            } else if (peer && key == "last_handshake_time_sec") {
                peer->lastHandshakeSeconds = value.toLongLong();
            } else if (peer && key == "endpoint") {
                // The last colon parts host and port, since an IPv6 host has colons of its own:
                // "[fd00::1]:51820" gives "[fd00::1]" and 51820, and the brackets are then cut off
                // because QHostAddress does not take them.
                const qsizetype colon = value.lastIndexOf(':');
                QByteArray host = value.left(colon);
                if (host.startsWith('[') && host.endsWith(']'))
                    host = host.mid(1, host.size() - 2);
                peer->endpoint = {QHostAddress(QString::fromLatin1(host)), quint16(value.mid(colon + 1).toUInt())};
            }
        }
        co_return status;
    }

    QCoro::Task<QString> setEndpoint(QByteArray publicKey, Endpoint endpoint) override
    {
        // update_only keeps a peer that is no longer on the device from being created anew, with
        // no AllowedIPs. It has to follow the public_key line it applies to.
        co_return co_await set("set=1\npublic_key=" + hexKey(publicKey) + "\nupdate_only=true\nendpoint=" +
                               endpoint.text().toLatin1() + "\n\n");
    }

    QCoro::Task<QString> setListenPort(int port) override
    {
        co_return co_await set("set=1\nlisten_port=" + QByteArray::number(port) + "\n\n");
    }

private:
    QCoro::Task<QString> set(QByteArray request)
    {
        const std::optional<QByteArray> reply = co_await exchange(request);
        if (!reply)
            co_return QStringLiteral("wireguard-go did not answer on %1").arg(m_socketPath);
        // Success must be stated: an answer without "errno=0" counts as a refusal, and at most 40
        // characters of it go into the error text.
        if (!reply->contains("errno=0\n"))
            co_return QStringLiteral("wireguard-go refused the settings (%1)").arg(QString::fromLatin1(reply->trimmed().left(40)));
        co_return QString();
    }

    // One request, one answer that ends with an empty line. Short waits: wireguard-go answers at
    // once or is gone.
    QCoro::Task<std::optional<QByteArray>> exchange(QByteArray request)
    {
        QLocalSocket socket;
        // A Unix socket usually connects at once, before an awaiter could see the signal.
        socket.connectToServer(m_socketPath);
        if (socket.state() == QLocalSocket::ConnectingState)
            co_await qCoro(socket).waitForConnected(1s);
        if (socket.state() != QLocalSocket::ConnectedState)
            co_return std::nullopt;
        socket.write(request);
        // Pushes the request out now instead of leaving it in Qt's buffer until the event loop
        // runs.
        socket.flush();
        QByteArray reply;
        // The answer may arrive in pieces, so reading goes on until the empty line. The two
        // seconds below apply to each wait, not to the whole answer.
        while (!reply.contains("\n\n")) {
            // Bytes that are already buffered are read without waiting: their readyRead has been
            // emitted and would not come again for them.
            if (socket.bytesAvailable() == 0 && !co_await qCoro(&socket, &QLocalSocket::readyRead, 2s))
                co_return std::nullopt;
            reply += socket.readAll();
            // Bounds the memory an answer without an end could take; beyond 1 MiB it is treated
            // like no answer.
            if (reply.size() > 1024 * 1024)
                co_return std::nullopt;
        }
        co_return reply;
    }

    QString m_socketPath;
};

// ---- kernel WireGuard: generic netlink ----

bool putSockaddr(nl_msg *message, int attribute, const Endpoint &endpoint)
{
    // Socket addresses want network byte order. The port and the IPv4 address are in host order
    // and get swapped; Qt's IPv6 bytes are in order already. False means that the attribute did
    // not fit, which openPeer uses to move the peer to the next message.
    if (endpoint.address.protocol() == QAbstractSocket::IPv6Protocol) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(endpoint.port);
        const Q_IPV6ADDR bytes = endpoint.address.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), address.sin6_addr.s6_addr);
        return nla_put(message, attribute, sizeof address, &address) == 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address.toIPv4Address());
    return nla_put(message, attribute, sizeof address, &address) == 0;
}

// The family is not written here: putAllowedIps puts it in an attribute of its own, and it must
// agree with the 4 or 16 bytes chosen by the same prefix.family().
bool putPrefixAddress(nl_msg *message, const Prefix &prefix)
{
    if (prefix.family() == AF_INET6) {
        const Q_IPV6ADDR bytes = prefix.address.toIPv6Address();
        return nla_put(message, WGALLOWEDIP_A_IPADDR, 16, bytes.c) == 0;
    }
    const quint32 v4 = htonl(prefix.address.toIPv4Address());
    return nla_put(message, WGALLOWEDIP_A_IPADDR, 4, &v4) == 0;
}

Endpoint readSockaddr(const nlattr *attribute)
{
    Endpoint endpoint;
    const int length = nla_len(attribute);
    const auto *family = static_cast<const sa_family_t *>(nla_data(attribute));
    // The length is tested before the family is read, so a short attribute is not read past its
    // end. An attribute of neither kind leaves the endpoint at its default.
    if (length >= int(sizeof(sockaddr_in)) && *family == AF_INET) {
        const auto *address = static_cast<const sockaddr_in *>(nla_data(attribute));
        endpoint = {QHostAddress(ntohl(address->sin_addr.s_addr)), ntohs(address->sin_port)};
    } else if (length >= int(sizeof(sockaddr_in6)) && *family == AF_INET6) {
        const auto *address = static_cast<const sockaddr_in6 *>(nla_data(attribute));
        endpoint = {QHostAddress(address->sin6_addr.s6_addr), ntohs(address->sin6_port)};
    }
    return endpoint;
}

// The kernel insists on the nested flag for nested attributes.
nlattr *nestStart(nl_msg *message, int attribute)
{
    return nla_nest_start(message, attribute | NLA_F_NESTED);
}

// Builds the WG_CMD_SET_DEVICE requests one attribute at a time; a put that does not fit ends
// the message (its open nests closed) and the same peer goes on in the next.
class SetMessages
{
public:
    // `bytes` is the most a single message may hold. An object is good for one build(), which
    // moves the finished messages out.
    SetMessages(int family, int ifindex, int bytes) : m_family(family), m_ifindex(ifindex), m_bytes(bytes) {}

    // Returns the messages in sending order, or an empty list and `error`. A success has at least
    // one message, even without peers, since the first carries the device's settings. Say 400 of a
    // peer's 1000 AllowedIPs fit a message: `next` goes 0, 400, 800, 1000, and the peer appears in
    // three messages.
    std::vector<NetlinkMessage> build(const DeviceSettings &settings, QString *error)
    {
        if (!startMessage() || !putDevice(settings))
            return fail(error, QStringLiteral("the device's keys and flags do not fit in one message"));
        for (const DevicePeer &peer : settings.peers) {
            qsizetype next = 0; // the first AllowedIP not sent yet
            bool first = true;  // the peer's first part: keys, endpoint, replace its AllowedIPs
            while (true) {
                // Measured before the peer is opened: if it equals m_fresh, the message held no
                // peer yet, so another new message would give no more room. Without that test a
                // peer too big for any message would loop forever.
                const int size = messageSize();
                if (!openPeer(peer, first)) {
                    if (size == m_fresh)
                        return fail(error, QStringLiteral("a peer's keys do not fit in one message"));
                    if (!flush())
                        return fail(error, QStringLiteral("out of memory"));
                    continue;
                }
                // Cleared only once the peer has been opened. A peer pushed on to the next message
                // by the `continue` above still has its keys, endpoint and replace flag to send.
                first = false;
                const qsizetype before = next;
                const bool whole = putAllowedIps(peer, &next);
                closePeer();
                if (whole)
                    break;
                // No progress in a message that held other peers just means it was full, and the
                // next one is tried. No progress in a new one is final.
                if (next == before && size == m_fresh)
                    return fail(error, QStringLiteral("an AllowedIP does not fit in one message"));
                if (!flush())
                    return fail(error, QStringLiteral("out of memory"));
            }
        }
        if (!flush(true))
            return fail(error, QStringLiteral("out of memory"));
        return std::move(m_done);
    }

private:
    // Drops the finished messages too, so that no half of the settings can be sent.
    std::vector<NetlinkMessage> fail(QString *error, const QString &why)
    {
        if (error)
            *error = why;
        m_done.clear();
        m_message.reset();
        return {};
    }

    int messageSize() const { return int(nlmsg_hdr(m_message.get())->nlmsg_len); }

    bool startMessage()
    {
        // The size is fixed here, and a put that would exceed it fails instead of growing the
        // message. The splitting rests on that.
        m_message.reset(nlmsg_alloc_size(size_t(m_bytes)));
        if (!m_message || !genlmsg_put(m_message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, m_family, 0, 0, WG_CMD_SET_DEVICE,
                                       WG_GENL_VERSION))
            return false;
        if (nla_put_u32(m_message.get(), WGDEVICE_A_IFINDEX, quint32(m_ifindex)) < 0)
            return false;
        // The old pointer led into the previous message; null makes openPeer start a new peer list
        // in this one.
        m_peers = nullptr;
        return true;
    }

    // Only in the first message: the rest must not replace what it set.
    bool putDevice(const DeviceSettings &settings)
    {
        nl_msg *message = m_message.get();
        // The private key must hold WG_KEY_LEN raw bytes, as that many are copied whatever the
        // array's size. The same goes for the public and preshared keys below.
        const bool put = nla_put_u32(message, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS) == 0 &&
                         nla_put(message, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN, settings.privateKey.constData()) == 0 &&
                         (!settings.listenPort || nla_put_u16(message, WGDEVICE_A_LISTEN_PORT, quint16(*settings.listenPort)) == 0) &&
                         nla_put_u32(message, WGDEVICE_A_FWMARK, settings.fwmark) == 0;
        // The first message counts as empty with the device's attributes in it, so its m_fresh is
        // larger than the one flush() sets for later messages.
        m_fresh = messageSize();
        return put;
    }

    bool openPeer(const DevicePeer &peer, bool first)
    {
        nl_msg *message = m_message.get();
        // The peer list is opened with the first peer, so a device without peers sends none.
        if (!m_peers && !(m_peers = nestStart(message, WGDEVICE_A_PEERS)))
            return false;
        m_peer = nestStart(message, m_peerIndex);
        // The key goes into every part of a peer, since the kernel finds the peer by it.
        bool put = m_peer && nla_put(message, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, peer.publicKey.constData()) == 0;
        // Only the first part replaces the AllowedIPs. With the flag in a later part, the kernel
        // would throw away what the earlier parts had added.
        if (put && first) {
            put = nla_put_u32(message, WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS) == 0 &&
                  (peer.presharedKey.isEmpty() ||
                   nla_put(message, WGPEER_A_PRESHARED_KEY, WG_KEY_LEN, peer.presharedKey.constData()) == 0) &&
                  (peer.endpoint.isNull() || putSockaddr(message, WGPEER_A_ENDPOINT, peer.endpoint)) &&
                  nla_put_u16(message, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, quint16(peer.persistentKeepalive)) == 0;
        }
        // Cancelling cuts the message back to where this peer began, so the peers before it can
        // still be sent.
        if (!put && m_peer)
            nla_nest_cancel(message, m_peer);
        if (!put)
            m_peer = nullptr;
        return put;
    }

    // As many of the peer's AllowedIPs from *next on as fit; true once all are in.
    bool putAllowedIps(const DevicePeer &peer, qsizetype *next)
    {
        if (*next >= peer.allowedIps.size())
            return true;
        nl_msg *message = m_message.get();
        nlattr *allowed = nestStart(message, WGPEER_A_ALLOWEDIPS);
        if (!allowed)
            return false;
        // Counts entries tried, including one that failed: if the second does not fit, index is 2
        // and the list keeps its one entry. An index of 1 with entries left over therefore means
        // that the very first failed.
        int index = 0;
        for (; *next < peer.allowedIps.size(); ++*next) {
            const Prefix &prefix = peer.allowedIps[*next];
            nlattr *ip = nestStart(message, index++);
            const bool put = ip && nla_put_u16(message, WGALLOWEDIP_A_FAMILY, quint16(prefix.family())) == 0 &&
                             putPrefixAddress(message, prefix) &&
                             nla_put_u8(message, WGALLOWEDIP_A_CIDR_MASK, quint8(prefix.length)) == 0;
            if (!put) {
                if (ip)
                    nla_nest_cancel(message, ip);
                break;
            }
            nla_nest_end(message, ip);
        }
        if (index == 1 && *next < peer.allowedIps.size())
            nla_nest_cancel(message, allowed); // not even one: leave no empty list
        else
            nla_nest_end(message, allowed);
        return *next >= peer.allowedIps.size();
    }

    // Also ends a part that took no AllowedIPs; the keys it carries are sent, and the next part
    // goes on with the addresses.
    void closePeer()
    {
        nla_nest_end(m_message.get(), m_peer);
        m_peer = nullptr;
        ++m_peerIndex;
    }

    bool flush(bool last = false)
    {
        // Closing the list writes its final length, so it has to happen before the message is
        // moved away.
        if (m_peers)
            nla_nest_end(m_message.get(), m_peers);
        m_done.push_back(std::move(m_message));
        // Entries are numbered within a message, so the count starts over with the next one.
        m_peerIndex = 0;
        if (last)
            return true;
        if (!startMessage())
            return false;
        m_fresh = messageSize();
        return true;
    }

    int m_family;
    int m_ifindex;
    int m_bytes;
    int m_fresh = 0; // the size of a message before its first peer
    int m_peerIndex = 0;
    NetlinkMessage m_message;
    // This and m_peer point into m_message and mean nothing once it has been moved on or replaced.
    nlattr *m_peers = nullptr;
    nlattr *m_peer = nullptr;
    std::vector<NetlinkMessage> m_done;
};

// The methods are coroutines to fit the interface, but none of them suspends: each runs to its end
// on the calling thread.
class KernelDevice final : public WireguardDevice
{
public:
    explicit KernelDevice(int ifindex) : m_ifindex(ifindex) {}

    QCoro::Task<QString> configure(DeviceSettings settings) override
    {
        if (const QString error = open(); !error.isEmpty())
            co_return error;
        QString error;
        std::vector<NetlinkMessage> messages = wireguardSetMessages(m_family, m_ifindex, settings, &error);
        // An empty list can only mean failure, as even a device without peers yields one message.
        if (messages.empty())
            co_return QStringLiteral("the WireGuard settings cannot be sent: %1").arg(error);
        // In order: the first replaces the peers, the rest add to them.
        for (NetlinkMessage &message : messages) {
            // Stops at the first refusal. Messages sent before it stay in effect, and those not
            // sent are freed with the vector. release() gives up ownership, so nothing here may
            // touch the message afterwards.
            if (const QString refused = send(message.release()); !refused.isEmpty())
                co_return refused;
        }
        co_return QString();
    }

    QCoro::Task<DeviceStatus> read() override
    {
        DeviceStatus status;
        nl_msg *message = nullptr;
        if (const QString error = begin(WG_CMD_GET_DEVICE, NLM_F_DUMP, &message); !error.isEmpty()) {
            status.error = error;
            co_return status;
        }
        // A device with many peers answers in several messages; peers may continue across them.
        const int result = m_socket->dump(message, [&status](nlmsghdr *answer) {
            nlattr *attrs[WGDEVICE_A_MAX + 1] = {};
            if (genlmsg_parse(answer, 0, attrs, WGDEVICE_A_MAX, nullptr) < 0)
                return;
            if (attrs[WGDEVICE_A_LISTEN_PORT])
                status.listenPort = nla_get_u16(attrs[WGDEVICE_A_LISTEN_PORT]);
            if (!attrs[WGDEVICE_A_PEERS])
                return;
            nlattr *peer = nullptr;
            int remaining = 0;
            nla_for_each_nested(peer, attrs[WGDEVICE_A_PEERS], remaining)
            {
                nlattr *fields[WGPEER_A_MAX + 1] = {};
                if (nla_parse_nested(fields, WGPEER_A_MAX, peer, nullptr) < 0 || !fields[WGPEER_A_PUBLIC_KEY])
                    continue;
                const QByteArray key(static_cast<const char *>(nla_data(fields[WGPEER_A_PUBLIC_KEY])), WG_KEY_LEN);
                // A peer whose AllowedIPs did not fit one answer comes again under the same key at
                // the start of the next. Comparing with the last entry is enough to join the two,
                // and keeps such a peer from being listed twice.
                if (status.peers.isEmpty() || status.peers.last().publicKey != key)
                    {
                    PeerStatus added;
                    added.publicKey = key;
                    status.peers.append(added);
                }
                PeerStatus &seen = status.peers.last();
                // Each value is taken only if present, so a continued part that lacks the counters
                // does not wipe those already read.
                if (fields[WGPEER_A_RX_BYTES])
                    seen.rxBytes = qint64(nla_get_u64(fields[WGPEER_A_RX_BYTES]));
                if (fields[WGPEER_A_TX_BYTES])
                    seen.txBytes = qint64(nla_get_u64(fields[WGPEER_A_TX_BYTES]));
                // The time is two 64-bit numbers, seconds and then nanoseconds, hence the 16
                // bytes; only the seconds are kept. They are copied out because netlink aligns
                // attributes to 4 bytes, not 8.
                if (fields[WGPEER_A_LAST_HANDSHAKE_TIME] && nla_len(fields[WGPEER_A_LAST_HANDSHAKE_TIME]) >= 16) {
                    qint64 seconds = 0;
                    memcpy(&seconds, nla_data(fields[WGPEER_A_LAST_HANDSHAKE_TIME]), sizeof seconds);
                    seen.lastHandshakeSeconds = seconds;
                }
                if (fields[WGPEER_A_ENDPOINT])
                    seen.endpoint = readSockaddr(fields[WGPEER_A_ENDPOINT]);
            }
        });
        // Peers read before the failure stay in the status, so callers need to look at `error`
        // first.
        if (result != 0)
            status.error = QStringLiteral("the kernel's WireGuard did not answer: %1").arg(errnoText(result));
        co_return status;
    }

    QCoro::Task<QString> setEndpoint(QByteArray publicKey, Endpoint endpoint) override
    {
        nl_msg *message = nullptr;
        if (const QString error = begin(WG_CMD_SET_DEVICE, 0, &message); !error.isEmpty())
            co_return error;
        nlattr *peers = nestStart(message, WGDEVICE_A_PEERS);
        nlattr *entry = nestStart(message, 0);
        nla_put(message, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, publicKey.constData());
        // With this flag a peer that has gone from the device is not created again. No device
        // flags are sent, so the other peers stay.
        nla_put_u32(message, WGPEER_A_FLAGS, WGPEER_F_UPDATE_ONLY);
        putSockaddr(message, WGPEER_A_ENDPOINT, endpoint);
        nla_nest_end(message, entry);
        nla_nest_end(message, peers);
        co_return send(message);
    }

    QCoro::Task<QString> setListenPort(int port) override
    {
        nl_msg *message = nullptr;
        if (const QString error = begin(WG_CMD_SET_DEVICE, 0, &message); !error.isEmpty())
            co_return error;
        nla_put_u16(message, WGDEVICE_A_LISTEN_PORT, quint16(port));
        co_return send(message);
    }

private:
    // Opens the socket and looks up the family's number once per object; later calls reuse both,
    // or report the same error again. begin() and configure() call it first, so m_socket is set
    // before anything is sent.
    QString open()
    {
        if (!m_socket) {
            m_socket = std::make_unique<NetlinkSocket>(NETLINK_GENERIC);
            if (m_socket->ok())
                m_family = genl_ctrl_resolve(m_socket->get(), WG_GENL_NAME);
        }
        if (!m_socket->ok())
            return m_socket->error();
        if (m_family < 0)
            return QStringLiteral("the kernel has no WireGuard netlink family");
        return {};
    }

    // Starts a message addressed to this interface. `*message` is set only when the returned error
    // is empty, and the caller must then pass it to send() or to a dump.
    QString begin(int command, int flags, nl_msg **message)
    {
        if (const QString error = open(); !error.isEmpty())
            return error;
        *message = nlmsg_alloc();
        genlmsg_put(*message, NL_AUTO_PORT, NL_AUTO_SEQ, m_family, 0, flags, quint8(command), WG_GENL_VERSION);
        nla_put_u32(*message, WGDEVICE_A_IFINDEX, quint32(m_ifindex));
        return {};
    }

    QString send(nl_msg *message)
    {
        const int result = m_socket->request(message);
        return result == 0 ? QString() : QStringLiteral("the kernel's WireGuard refused the settings: %1").arg(errnoText(result));
    }

    int m_ifindex;
    int m_family = -1;
    std::unique_ptr<NetlinkSocket> m_socket;
};

// Gives resolveEndpoint a signal to await. The result is stored before the signal is emitted, so
// whoever it wakes finds it filled in.
class Lookup : public QObject
{
    Q_OBJECT
public:
    void done(const QHostInfo &info)
    {
        result = info;
        emit finished();
    }
    QHostInfo result;
signals:
    void finished();
};

} // namespace

// Frees messages that were built but not sent, such as those left after a refusal.
void NetlinkMessageDeleter::operator()(nl_msg *message) const
{
    nlmsg_free(message);
}

// Needs neither a socket nor a device, so the splitting can be tried alone; a small `messageBytes`
// forces it with few peers.
std::vector<NetlinkMessage> wireguardSetMessages(int genlFamily, int ifindex, const DeviceSettings &settings, QString *error,
                                                 int messageBytes)
{
    return SetMessages(genlFamily, ifindex, messageBytes).build(settings, error);
}

QString Endpoint::text() const
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']' : address.toString();
    return host + u':' + QString::number(port);
}

// The result is 0 when there are no peers or none has completed a handshake.
qint64 DeviceStatus::latestHandshake() const
{
    qint64 latest = 0;
    for (const PeerStatus &peer : peers)
        latest = std::max(latest, peer.lastHandshakeSeconds);
    return latest;
}

std::unique_ptr<WireguardDevice> kernelDevice(int ifindex)
{
    return std::make_unique<KernelDevice>(ifindex);
}

std::unique_ptr<WireguardDevice> userspaceDevice(QString socketPath)
{
    return std::make_unique<UserspaceDevice>(std::move(socketPath));
}

QCoro::Task<Endpoint> resolveEndpoint(QString hostAndPort, LookupRoute route)
{
    QString host;
    QString port;
    // For "[fd00::1]:51820" the bracket closes at 8: the host is the 7 characters from 1, and the
    // port starts at 10, past the bracket and the colon.
    if (hostAndPort.startsWith(u'[')) {
        const qsizetype close = hostAndPort.indexOf(u']');
        host = hostAndPort.mid(1, close - 1);
        port = hostAndPort.mid(close + 2);
    } else {
        const qsizetype colon = hostAndPort.lastIndexOf(u':');
        host = hostAndPort.left(colon);
        port = hostAndPort.mid(colon + 1);
    }
    const quint16 portNumber = quint16(port.toUInt());
    // An address written out needs no lookup and is returned as it is, without asking whether the
    // machine has IPv6.
    if (QHostAddress literal; literal.setAddress(host))
        co_return Endpoint{literal, portNumber};
    const bool v6 = ipv6Available();
    if (route.usable()) {
        // The guard refuses DNS outside the tunnel, and the tunnel's own DNS may be what is dead.
        // Should those resolvers not answer (none reachable from here), the tunnel's DNS is asked
        // as any program would.
        const QList<QHostAddress> marked = co_await lookUpMarked(host, route);
        // The first address this machine can use wins, in the order given; IPv6 ones are passed
        // over where IPv6 is off. If none is left, the ordinary lookup below still gets its turn.
        for (const QHostAddress &address : marked) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol || v6)
                co_return Endpoint{address, portNumber};
        }
    }
    // Looked up afresh on a thread of its own, never through QHostInfo::lookupHost: that keeps
    // answers for a minute, and a node that came back at a new address under its name would be
    // looked for at the old one all that time.
    Lookup lookup;
    // Shared with the worker, which may still be writing its answer after this coroutine is gone.
    auto answer = std::make_shared<QHostInfo>();
    QThread *worker = QThread::create([host, answer] { *answer = QHostInfo::fromName(host); });
    // Queued to this thread; gone with `lookup` should the caller stop waiting.
    QObject::connect(worker, &QThread::finished, &lookup, [&lookup, answer] { lookup.done(*answer); });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    // The thread may finish before this line, yet its signal is not missed: it is queued and
    // delivered only when this thread's event loop runs, which is after the coroutine has
    // suspended here.
    co_await qCoro(&lookup, &Lookup::finished);
    const QList<QHostAddress> addresses = lookup.result.addresses();
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol || v6)
            co_return Endpoint{address, portNumber};
    }
    // A failed lookup and one with no usable address end alike, in an endpoint without an address,
    // so callers must check for that before using it.
    co_return Endpoint{};
}

} // namespace lumivane::tunneld

#include "wireguard_device.moc"
