/*
 * Hands out WireGuard client configurations over a small token-protected HTTP interface. A request
 * enters through handle(), which checks the token and routes it either to generate(), which gives
 * a named client a key pair and the lowest free address, or to configuration(), which renders a
 * stored client as a configuration file. Clients and taken addresses live only in memory and are
 * updated together, after the WireGuard tool has accepted the peer. Addresses in use from before
 * must be reserved ahead of the first request.
 */
#include "node_service.h"

#include "user_store.h"

#include <QHostAddress>
#include <QProcess>
#include <QUrl>

#include <cstdio>

namespace lumivane::devbackend {
namespace {

// Measured in UTF-16 units, as QString::size() counts them, so a character outside the basic plane
// counts as two.
constexpr qsizetype kMaxClientIdLength = 200;

// Gives the errors of this service one shape: status false and a readable message.
HttpReply failure(int status, const std::string &message)
{
    return jsonReply(status, Json{{"status", false}, {"message", message}});
}

// Catches tabs and line breaks, and also invisible format characters such as zero-width joiners.
// Ids are written to the log, where a line break would start a false entry.
bool hasControlCharacters(const QString &text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    return false;
}

} // namespace

std::optional<TunnelNetwork> TunnelNetwork::parse(const QString &text)
{
    const auto [address, prefix] = QHostAddress::parseSubnet(text);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    // toIPv4Address() also accepts IPv4-mapped IPv6 addresses, hence the protocol check. A /30 is
    // the smallest usable size: its four addresses leave one for the node and one for a client.
    if (!isV4 || address.protocol() != QAbstractSocket::IPv4Protocol || prefix < 8 || prefix > 30)
        return std::nullopt;
    // For /24 the shift is by 8 and the mask is 0xFFFFFF00. Shifting 32 bits by 32 would be
    // undefined, which the zero case keeps out.
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return TunnelNetwork{v4 & mask, prefix};
}

quint32 TunnelNetwork::lastClientAddress() const
{
    const quint32 hostBits = ~quint32(0) >> prefix;
    return (network | hostBits) - 1;
}

// Blocks the calling thread until wg ends or a time limit passes. Failures are reported through an
// exit code other than 0, with -1 when wg did not start, timed out or crashed.
ToolResult runWg(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("wg"), arguments);
    ToolResult result;
    if (!process.waitForStarted(5000)) {
        result.error = QStringLiteral("wg could not be started (%1); install wireguard-tools").arg(process.errorString());
        return result;
    }
    // Gives wg an end of input, so a subcommand that reads stdin cannot wait for it.
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        // Gives the killed process a moment to be collected before the QProcess is destroyed.
        process.waitForFinished(1000);
        result.error = QStringLiteral("wg did not finish in time");
        return result;
    }
    // exitCode() means nothing after a crash, so -1 makes callers treat it as a failure.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    if (result.exitCode != 0)
        result.error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return result;
}

NodeService::NodeService(NodeConfig config, WgRunner runner) : m_config(std::move(config)), m_runWg(std::move(runner))
{
    // The node's own address is never free for a client.
    m_taken.insert(m_config.network.nodeAddress());
}

QString NodeService::addressText(quint32 address)
{
    return QHostAddress(address).toString();
}

// The token is checked before the path, so a caller without it gets 401 for any path and cannot
// tell which ones exist.
HttpReply NodeService::handle(const Request &request)
{
    const QByteArray token = request.header("X-API-Token");
    if (token.isEmpty() || !secretsEqual(token, m_config.apiToken))
        return failure(401, "Invalid or missing API token.");

    const QByteArray &path = request.encodedPath;
    if (request.method == "POST" && path == "/api/clients/generate")
        return generate(request);
    static const QByteArray prefix = "/api/clients/";
    // Takes exactly one non-empty segment after the prefix. The slash test works on the encoded
    // path and decoding follows, so /api/clients/anna%20b looks up "anna b".
    if (request.method == "GET" && path.startsWith(prefix) && path.size() > prefix.size() &&
        !path.mid(prefix.size()).contains('/'))
        return configuration(QUrl::fromPercentEncoding(path.mid(prefix.size())));
    return failure(404, "Not found.");
}

// Repeating a name is harmless: the existing client is reported with 200 and no key, address or
// peer is added. Neither answer carries the private key, which only configuration() gives out.
HttpReply NodeService::generate(const Request &request)
{
    // With exceptions turned off, bad JSON comes back as a discarded value and ends in the 400
    // below.
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string())
        return failure(400, "The body must be a JSON object with a text \"name\".");
    const QString id = QString::fromStdString(body["name"].get<std::string>());
    if (id.isEmpty() || id.size() > kMaxClientIdLength || id.contains(u'/') || hasControlCharacters(id))
        return failure(422, "The name must be 1 to 200 characters, without \"/\" or control characters.");

    if (const auto it = m_clients.constFind(id); it != m_clients.cend())
        return jsonReply(200, Json{{"status", true},
                                   {"message", "Client already exists."},
                                   {"client", Json{{"id", id.toStdString()},
                                                   {"address", (addressText(it->address) + QStringLiteral("/32")).toStdString()},
                                                   {"public_key", keyToText(it->keys.publicKey).toStdString()}}}});

    // Only looked up here; the address is claimed after the peer has been added.
    const std::optional<quint32> address = nextFreeAddress();
    if (!address)
        return failure(503, "No free tunnel address is left on this node.");
    Client client{id, generateKeyPair(), *address};
    const QString allowed = addressText(client.address) + QStringLiteral("/32");
    // Without an interface the client exists in this service alone.
    if (!m_config.wgInterface.isEmpty()) {
        const QStringList arguments = {QStringLiteral("set"),         m_config.wgInterface,
                                       QStringLiteral("peer"),        keyToText(client.keys.publicKey),
                                       QStringLiteral("allowed-ips"), allowed};
        const ToolResult result = m_runWg(arguments);
        if (result.exitCode != 0) {
            std::fprintf(stderr, "node: adding the peer for %s to %s failed: %s\n", qPrintable(id),
                         qPrintable(m_config.wgInterface), qPrintable(result.error));
            // Nothing has been stored yet, so a retry with the same name starts afresh and can use
            // the same address.
            return failure(500, "The WireGuard peer could not be added.");
        }
    }
    m_taken.insert(client.address);
    m_clients.insert(id, client);
    std::fprintf(stderr, "node: client %s at %s\n", qPrintable(id), qPrintable(allowed));
    return jsonReply(201, Json{{"status", true},
                               {"message", "Client created."},
                               {"client", Json{{"id", id.toStdString()},
                                               {"address", allowed.toStdString()},
                                               {"public_key", keyToText(client.keys.publicKey).toStdString()}}}});
}

HttpReply NodeService::configuration(const QString &id)
{
    // Ids are looked up exactly as given: no case folding, no space or dash rewriting.
    const auto it = m_clients.constFind(id);
    if (it == m_clients.cend())
        return failure(404, "Client not found.");
    return jsonReply(200, Json{{"status", true}, {"id", id.toStdString()}, {"config", configText(*it).toStdString()}});
}

// Writes the INI-style text that WireGuard tools import, including the client's private key.
QString NodeService::configText(const Client &client) const
{
    QString text = QStringLiteral("[Interface]\n");
    text += QStringLiteral("PrivateKey = %1\n").arg(keyToText(client.keys.privateKey));
    text += QStringLiteral("Address = %1/%2\n").arg(addressText(client.address)).arg(m_config.network.prefix);
    if (!m_config.clientDns.isEmpty())
        text += QStringLiteral("DNS = %1\n").arg(m_config.clientDns.join(QStringLiteral(", ")));
    text += QStringLiteral("\n[Peer]\n");
    text += QStringLiteral("PublicKey = %1\n").arg(keyToText(m_config.nodePublicKey));
    text += QStringLiteral("AllowedIPs = %1\n").arg(m_config.clientAllowedIps);
    text += QStringLiteral("Endpoint = %1\n").arg(m_config.endpoint);
    // A packet every 25 seconds keeps NAT and firewall mappings open while the tunnel is idle.
    text += QStringLiteral("PersistentKeepalive = 25\n");
    return text;
}

// Scans upwards and returns the first gap, or nothing when the network is full. A /24 has room for
// 253 clients, from .2 to .254.
std::optional<quint32> NodeService::nextFreeAddress() const
{
    for (quint32 a = m_config.network.nodeAddress() + 1; a <= m_config.network.lastClientAddress(); ++a)
        if (!m_taken.contains(a))
            return a;
    return std::nullopt;
}

} // namespace lumivane::devbackend
