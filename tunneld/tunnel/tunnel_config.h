#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace lumivane::tunneld {

// The subset of a wg-quick configuration the daemon is willing to bring up. Everything a node
// sends is parsed into this, and only these values ever reach the device, the routing and DNS
// (hook keys, run as root by the usual tools, are refused outright).
struct PeerConfig
{
    QString publicKey;
    QString presharedKey;
    QStringList allowedIps;
    QString endpoint;
    std::optional<int> persistentKeepalive; // absent, or 0 ("off") .. 65535
};

struct TunnelConfig
{
    QString privateKey;
    QStringList addresses;
    QStringList dns;
    std::optional<int> mtu;
    std::optional<int> listenPort; // 0 lets the kernel choose
    std::vector<PeerConfig> peers;

    // wg-quick text built from the parsed values only.
    QString render() const;
};

struct ConfigParseResult
{
    std::optional<TunnelConfig> config;
    QString error; // set when config is empty; names the line and the key, never a key's value
};

ConfigParseResult parseTunnelConfig(const QString &text);

// Validators shared with the protocol layer.
bool isValidInterfaceName(const QString &name);
bool isValidWireguardKey(const QString &value);
bool isValidCidr(const QString &value, bool prefixRequired);
bool isValidHostName(const QString &value);
bool isValidEndpoint(const QString &value);

} // namespace lumivane::tunneld
