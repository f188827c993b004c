#pragma once

#include "system/marked_lookup.h"
#include "system/tunnel_routes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

struct nl_msg;

// The WireGuard device behind our interface: its keys, listen port, mark and peers are set, and its
// counters read, through the kernel's generic netlink family or wireguard-go's control socket.
// No tool is run and no key is written to a file.
namespace lumivane::tunneld {

struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;

    bool isNull() const { return address.isNull(); }
    QString text() const;
    bool operator==(const Endpoint &) const = default;
};

struct DevicePeer
{
    QByteArray publicKey;    // 32 bytes
    QByteArray presharedKey; // 32 bytes or empty
    QList<Prefix> allowedIps;
    Endpoint endpoint;       // null: none
    int persistentKeepalive = 0;
};

struct DeviceSettings
{
    QByteArray privateKey; // 32 bytes
    std::optional<int> listenPort;
    quint32 fwmark = 0;
    QList<DevicePeer> peers;
};

struct PeerStatus
{
    QByteArray publicKey;
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    qint64 lastHandshakeSeconds = 0; // since the epoch; 0 before the first
    Endpoint endpoint;
};

struct DeviceStatus
{
    QString error; // empty when the device answered
    int listenPort = 0;
    QList<PeerStatus> peers;

    bool ok() const { return error.isEmpty(); }
    qint64 latestHandshake() const;
};

class WireguardDevice
{
public:
    virtual ~WireguardDevice() = default;
    // Replaces the whole configuration (peers included): empty, or why it failed.
    virtual QCoro::Task<QString> configure(DeviceSettings settings) = 0;
    virtual QCoro::Task<DeviceStatus> read() = 0;
    // Sets one peer's endpoint again, leaving the rest as it is.
    virtual QCoro::Task<QString> setEndpoint(QByteArray publicKey, Endpoint endpoint) = 0;
    // Sets the listen port again (0: let it choose), which makes the device bind afresh.
    virtual QCoro::Task<QString> setListenPort(int port) = 0;
};

struct NetlinkMessageDeleter
{
    void operator()(nl_msg *message) const;
};
using NetlinkMessage = std::unique_ptr<nl_msg, NetlinkMessageDeleter>;

// The size of one request to the kernel's WireGuard: well below what an attribute can hold
// (64 KiB), so no nest is ever cut.
inline constexpr int kWireguardMessageBytes = 32 * 1024;

// The kernel's WG_CMD_SET_DEVICE requests for these settings, each at most `messageBytes`: a
// configuration that does not fit in one goes on in the next, as WireGuard's netlink interface
// allows (only the first replaces the peers; only a peer's first part carries its keys, endpoint
// and the flag that replaces its AllowedIPs, the next parts add to them). Empty, with *error
// set, when even one peer's first attributes or one AllowedIP would not fit in a message of
// their own.
std::vector<NetlinkMessage> wireguardSetMessages(int genlFamily, int ifindex, const DeviceSettings &settings, QString *error,
                                                 int messageBytes = kWireguardMessageBytes);

// For a kernel link (by index) or a wireguard-go one (by its control socket).
std::unique_ptr<WireguardDevice> kernelDevice(int ifindex);
std::unique_ptr<WireguardDevice> userspaceDevice(QString socketPath);

// "host:port" or "[v6]:port", a host name resolved the way the system resolves names (the first
// answer, preferring IPv4 where the machine has no IPv6), or, with a usable `route`, by marked
// queries to its resolvers past the guard first. Null when it does not resolve.
QCoro::Task<Endpoint> resolveEndpoint(QString hostAndPort, LookupRoute route = {});

} // namespace lumivane::tunneld
