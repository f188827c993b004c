#pragma once

#include "http_endpoint.h"
#include "wireguard_keys.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace lumivane::devbackend {

// An IPv4 network such as 10.7.0.0/24: the node takes the first host address, clients the rest.
struct TunnelNetwork
{
    quint32 network = 0;
    int prefix = 0;

    static std::optional<TunnelNetwork> parse(const QString &text);
    quint32 nodeAddress() const { return network + 1; }
    quint32 lastClientAddress() const; // the one before the broadcast address
};

// Runs `wg` with an argument list (no shell); answers the exit code and output.
struct ToolResult
{
    int exitCode = -1;
    QByteArray out;
    QString error; // why it did not run or failed
};
using WgRunner = std::function<ToolResult(const QStringList &arguments)>;
ToolResult runWg(const QStringList &arguments);

struct NodeConfig
{
    QByteArray apiToken;      // the "X-API-Token" every request must carry
    QString endpoint;         // host:port written into clients' configurations
    QByteArray nodePublicKey; // raw 32 bytes
    TunnelNetwork network;
    QStringList clientDns; // DNS line of client configurations (none when empty)
    QString clientAllowedIps = QStringLiteral("0.0.0.0/0");
    QString wgInterface; // when set, each new client becomes a peer of it
};

// The node's provisioning interface: clients by name, each with its own key pair and address.
class NodeService
{
public:
    explicit NodeService(NodeConfig config, WgRunner runner = runWg);

    // Marks addresses that are already taken (peers the interface had before this start).
    void reserveAddress(quint32 address) { m_taken.insert(address); }

    HttpReply handle(const Request &request);

    static QString addressText(quint32 address);

private:
    struct Client
    {
        QString id;
        WireGuardKeyPair keys;
        quint32 address = 0;
    };

    HttpReply generate(const Request &request);
    HttpReply configuration(const QString &id);
    QString configText(const Client &client) const;
    std::optional<quint32> nextFreeAddress() const;

    NodeConfig m_config;
    WgRunner m_runWg;
    QHash<QString, Client> m_clients;
    QSet<quint32> m_taken;
};

} // namespace lumivane::devbackend
