/*
 * Turns wg-quick text into a TunnelConfig and back, taking in only listed keys whose values pass a
 * check. parseTunnelConfig runs a Parser over the lines; it tracks the current section and the
 * keys seen, and hands each value to interfaceValue or peerValue, which check it and store it. The
 * first failure ends the run and leaves its message in the Parser. render goes the other way and
 * writes from the stored fields alone, so comments and odd spelling in the input do not survive.
 */
#include "tunnel/tunnel_config.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>

namespace lumivane::tunneld {

namespace {

enum class Section { None, Interface, Peer };

// wg-quick treats keys case-insensitively; we do too, but write them back in this spelling.
const QStringList kInterfaceKeys = {"PrivateKey", "Address", "DNS", "MTU", "ListenPort"};
const QStringList kPeerKeys = {"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint", "PersistentKeepalive"};
// Hooks run arbitrary commands as root; SaveConfig rewrites files; Table and FwMark change routing
// policy (a mark taken from another tunnel, or one of the main/local/default tables, would reroute
// or black-hole traffic that is not ours: the daemon chooses its own mark and table).
const QStringList kRefusedKeys = {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig", "Table", "FwMark"};
// Keys that may be given several times; their lists are joined.
const QStringList kListKeys = {"Address", "DNS", "AllowedIPs"};

// Gives the list's own spelling, so "postup" comes back as "PostUp", and an empty string for a key
// not in the list. Later comparisons are case-sensitive and rely on this spelling.
QString canonicalKey(const QString &key, const QStringList &known)
{
    for (const QString &k : known) {
        if (k.compare(key, Qt::CaseInsensitive) == 0)
            return k;
    }
    return {};
}

bool hasControlCharacters(const QString &text)
{
    // Tabs pass because they are ordinary spacing around keys and values. A carriage return in the
    // middle of a line is caught here, since only those at the ends are stripped beforehand.
    for (QChar c : text) {
        if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

QStringList splitList(const QString &value)
{
    QStringList items;
    for (const QString &part : value.split(u','))
        items.append(part.trimmed());
    return items;
}

std::optional<int> parseInt(const QString &value, int min, int max)
{
    // Five digits at most keep toInt far from overflow, and signs or spaces never match. Leading
    // zeros do: "00080" reads as 80.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}")));
    if (!digits.match(value).hasMatch())
        return std::nullopt;
    const int n = value.toInt();
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

bool isIpAddress(const QString &value)
{
    // Plain forms only: QHostAddress also takes white space inside the parts ("10.\t0.0.1"), which
    // would reach the written configuration, and short IPv4 forms that other tools read otherwise.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]{1,3}(?:\\.[0-9]{1,3}){3}|[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*")));
    QHostAddress address;
    return plain.match(value).hasMatch() && address.setAddress(value);
}

// Good for one text: nothing resets its fields between runs. After a failure config may be half
// filled, and only error is meaningful.
struct Parser
{
    TunnelConfig config;
    bool sawInterface = false;
    QStringList seenInterfaceKeys;
    // Emptied at each [Peer] header, so every peer may have its own Endpoint, while the interface
    // list lasts for the whole text.
    QStringList seenPeerKeys;
    QString error;

    // Returns false so that a check can record its message and leave in one statement.
    bool fail(int line, const QString &message)
    {
        error = QStringLiteral("line %1: %2").arg(line).arg(message);
        return false;
    }

    // Expects the canonical spelling. A key without a branch here falls through to true, so one
    // added to kInterfaceKeys alone would be accepted and its value dropped.
    bool interfaceValue(int line, const QString &key, const QString &value)
    {
        if (key == u"PrivateKey") {
            if (!isValidWireguardKey(value))
                return fail(line, QStringLiteral("PrivateKey is not a 32-byte base64 key"));
            config.privateKey = value;
        } else if (key == u"Address") {
            // Items are appended, not assigned: two Address lines with one address each leave two
            // entries, in the order given.
            for (const QString &item : splitList(value)) {
                if (!isValidCidr(item, false))
                    return fail(line, QStringLiteral("Address must list IP addresses with optional /prefix"));
                config.addresses.append(item);
            }
        } else if (key == u"DNS") {
            for (const QString &item : splitList(value)) {
                if (!isIpAddress(item) && !isValidHostName(item))
                    return fail(line, QStringLiteral("DNS must list IP addresses or host names"));
                config.dns.append(item);
            }
        } else if (key == u"MTU") {
            config.mtu = parseInt(value, 576, 9200);
            if (!config.mtu)
                return fail(line, QStringLiteral("MTU must be a number from 576 to 9200"));
        } else if (key == u"ListenPort") {
            config.listenPort = parseInt(value, 0, 65535);
            // Tests whether a number was read, not whether it is zero, so port 0 passes.
            if (!config.listenPort)
                return fail(line, QStringLiteral("ListenPort must be a port number from 0 to 65535"));
        }
        return true;
    }

    bool peerValue(int line, const QString &key, const QString &value)
    {
        // Needs at least one peer. parse gets here only in the Peer section, whose header has just
        // added one.
        PeerConfig &peer = config.peers.back();
        if (key == u"PublicKey") {
            if (!isValidWireguardKey(value))
                return fail(line, QStringLiteral("PublicKey is not a 32-byte base64 key"));
            peer.publicKey = value;
        } else if (key == u"PresharedKey") {
            if (!isValidWireguardKey(value))
                return fail(line, QStringLiteral("PresharedKey is not a 32-byte base64 key"));
            peer.presharedKey = value;
        } else if (key == u"AllowedIPs") {
            for (const QString &item : splitList(value)) {
                if (!isValidCidr(item, false))
                    return fail(line, QStringLiteral("AllowedIPs must list IP addresses with optional /prefix"));
                peer.allowedIps.append(item);
            }
        } else if (key == u"Endpoint") {
            if (!isValidEndpoint(value))
                return fail(line, QStringLiteral("Endpoint must be host:port"));
            peer.endpoint = value;
        } else if (key == u"PersistentKeepalive") {
            // "off" in any case is stored as a present 0, so the test below sees a value and only
            // a failed parse is refused.
            peer.persistentKeepalive = value.compare(u"off", Qt::CaseInsensitive) == 0 ? 0 : parseInt(value, 0, 65535);
            if (!peer.persistentKeepalive)
                return fail(line, QStringLiteral("PersistentKeepalive must be off or a number of seconds up to 65535"));
        }
        return true;
    }

    bool parse(const QString &text)
    {
        Section section = Section::None;
        const QStringList lines = text.split(u'\n');
        for (int i = 0; i < lines.size(); ++i) {
            const int lineNumber = i + 1;
            QString line = lines[i];
            if (line.endsWith(u'\r'))
                line.chop(1);
            // Cut before any other check, so a commented-out "# PostUp = x" becomes an empty line
            // and is skipped rather than refused.
            const qsizetype hash = line.indexOf(u'#');
            if (hash >= 0)
                line.truncate(hash);
            line = line.trimmed();
            if (line.isEmpty())
                continue;
            if (hasControlCharacters(line))
                return fail(lineNumber, QStringLiteral("control characters are not allowed"));

            if (line.startsWith(u'[')) {
                // The whole trimmed line must match, so "[ Peer ]" with inner spaces counts as an
                // unknown section.
                if (line.compare(u"[Interface]", Qt::CaseInsensitive) == 0) {
                    if (sawInterface)
                        return fail(lineNumber, QStringLiteral("[Interface] may appear only once"));
                    sawInterface = true;
                    section = Section::Interface;
                } else if (line.compare(u"[Peer]", Qt::CaseInsensitive) == 0) {
                    // A peer is complete only when the next one begins, so its PublicKey is
                    // checked here; the last peer gets the same check after the loop.
                    if (!config.peers.empty() && config.peers.back().publicKey.isEmpty())
                        return fail(lineNumber, QStringLiteral("the previous [Peer] has no PublicKey"));
                    config.peers.emplace_back();
                    seenPeerKeys.clear();
                    section = Section::Peer;
                } else {
                    return fail(lineNumber, QStringLiteral("unknown section %1").arg(line.left(40)));
                }
                continue;
            }

            // Only the first equals sign separates, which leaves the "=" padding at the end of a
            // base64 key in the value.
            const qsizetype equals = line.indexOf(u'=');
            const QString key = (equals < 0 ? line : line.left(equals)).trimmed();
            // Keys are plain words; anything else is named only by position, never echoed.
            static const QRegularExpression keyShape(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z]{1,32}")));
            const QString shownKey = keyShape.match(key).hasMatch() ? key : QStringLiteral("(malformed key)");
            // Looked up before the value, section and unknown-key checks, so a refused key gets
            // this answer wherever it stands, even with no value.
            const QString refused = canonicalKey(key, kRefusedKeys);
            if (!refused.isEmpty())
                return fail(lineNumber, refused == u"FwMark"
                                            ? QStringLiteral("FwMark is not allowed: the tunnel service chooses its own routing mark")
                                            : QStringLiteral("%1 is not allowed").arg(refused));
            if (equals < 0)
                return fail(lineNumber, QStringLiteral("%1 has no value").arg(shownKey));
            const QString value = line.mid(equals + 1).trimmed();
            if (value.isEmpty())
                return fail(lineNumber, QStringLiteral("%1 has an empty value").arg(shownKey));

            if (section == Section::None)
                return fail(lineNumber, QStringLiteral("%1 appears before any section").arg(shownKey));
            const bool inInterface = section == Section::Interface;
            // Only the current section's list is searched: Endpoint under [Interface] is an
            // unknown key.
            const QString canonical = canonicalKey(key, inInterface ? kInterfaceKeys : kPeerKeys);
            if (canonical.isEmpty())
                return fail(lineNumber,
                            QStringLiteral("unknown key %1 in [%2]").arg(shownKey, inInterface ? u"Interface" : u"Peer"));
            QStringList &seen = inInterface ? seenInterfaceKeys : seenPeerKeys;
            // A second MTU is refused, while a second Address passes and adds to the first.
            if (seen.contains(canonical) && !kListKeys.contains(canonical))
                return fail(lineNumber, QStringLiteral("%1 is given twice").arg(canonical));
            seen.append(canonical);
            // The value method has already filled error, so nothing is added here.
            if (!(inInterface ? interfaceValue(lineNumber, canonical, value) : peerValue(lineNumber, canonical, value)))
                return false;
        }
        // What can be known only at the end of the text is reported against its last line. The
        // test for an empty peer list must stay ahead of the one that calls back().
        if (!sawInterface)
            return fail(lines.size(), QStringLiteral("no [Interface] section"));
        if (config.privateKey.isEmpty())
            return fail(lines.size(), QStringLiteral("[Interface] has no PrivateKey"));
        if (config.peers.empty())
            return fail(lines.size(), QStringLiteral("no [Peer] section"));
        if (config.peers.back().publicKey.isEmpty())
            return fail(lines.size(), QStringLiteral("the last [Peer] has no PublicKey"));
        return true;
    }
};

} // namespace

bool isValidInterfaceName(const QString &name)
{
    // Linux holds interface names in 16 bytes with the closing zero, hence 15. No slash can pass,
    // which matters because the manager builds file names in its state directory from this name.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9_=+.-]{1,15}")));
    // A leading dash would read as an option to ip, wg and resolvconf.
    return re.match(name).hasMatch() && !name.startsWith(u'-');
}

bool isValidWireguardKey(const QString &value)
{
    // 32 bytes are 256 bits: 42 characters carry 252, and the 43rd carries the last 4 with its two
    // low bits zero, which leaves 16 possible letters. Each key therefore has exactly one accepted
    // spelling.
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=")));
    if (!re.match(value).hasMatch())
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

bool isValidCidr(const QString &value, bool prefixRequired)
{
    const qsizetype slash = value.indexOf(u'/');
    if (slash < 0 && prefixRequired)
        return false;
    const QString host = slash < 0 ? value : value.left(slash);
    if (!isIpAddress(host))
        return false;
    if (slash < 0)
        return true;
    // isIpAddress has accepted the host by now, so a colon is enough to tell IPv6 from IPv4.
    const int maxPrefix = host.contains(u':') ? 128 : 32;
    return parseInt(value.mid(slash + 1), 0, maxPrefix).has_value();
}

bool isValidHostName(const QString &value)
{
    // The lookahead caps the whole name at 253 characters, a trailing dot included. Each label has
    // 1 to 63 (1 + 61 + 1) and neither starts nor ends with a dash.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(
        "(?=.{1,253}\\z)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?")));
    return re.match(value).hasMatch();
}

bool isValidEndpoint(const QString &value)
{
    QString host;
    QString port;
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(u"]:");
        if (close < 0)
            return false;
        // In "[fd00::1]:51820" the closing bracket is at index 8, so the host is the 7 characters
        // from index 1 and the port starts at index 10.
        host = value.mid(1, close - 1);
        port = value.mid(close + 2);
        if (!host.contains(u':') || !isIpAddress(host))
            return false;
    } else {
        const qsizetype colon = value.lastIndexOf(u':');
        // Covers both a missing colon (-1) and an empty host (0).
        if (colon <= 0)
            return false;
        host = value.left(colon);
        port = value.mid(colon + 1);
        if (host.contains(u':'))
            return false; // IPv6 needs brackets
        if (!isIpAddress(host) && !isValidHostName(host))
            return false;
    }
    // Port 0 is refused here, unlike for ListenPort: a peer can't be reached on it.
    return parseInt(port, 1, 65535).has_value();
}

// Writes the fields as they are, with no check or escaping, so they must have passed the
// validators first. Unset optional fields get no line.
QString TunnelConfig::render() const
{
    QString out = QStringLiteral("[Interface]\nPrivateKey = %1\n").arg(privateKey);
    if (!addresses.isEmpty())
        out += QStringLiteral("Address = %1\n").arg(addresses.join(QStringLiteral(", ")));
    if (!dns.isEmpty())
        out += QStringLiteral("DNS = %1\n").arg(dns.join(QStringLiteral(", ")));
    if (mtu)
        out += QStringLiteral("MTU = %1\n").arg(*mtu);
    // Presence decides, so an explicit 0 is written out.
    if (listenPort)
        out += QStringLiteral("ListenPort = %1\n").arg(*listenPort);
    for (const PeerConfig &peer : peers) {
        out += QStringLiteral("\n[Peer]\nPublicKey = %1\n").arg(peer.publicKey);
        if (!peer.presharedKey.isEmpty())
            out += QStringLiteral("PresharedKey = %1\n").arg(peer.presharedKey);
        if (!peer.allowedIps.isEmpty())
            out += QStringLiteral("AllowedIPs = %1\n").arg(peer.allowedIps.join(QStringLiteral(", ")));
        if (!peer.endpoint.isEmpty())
            out += QStringLiteral("Endpoint = %1\n").arg(peer.endpoint);
        // A 0 is left out and reads back as absent; the manager treats both alike through
        // value_or(0).
        if (peer.persistentKeepalive && *peer.persistentKeepalive > 0)
            out += QStringLiteral("PersistentKeepalive = %1\n").arg(*peer.persistentKeepalive);
    }
    return out;
}

// On failure the partly filled config is dropped and only the message returned, so callers never
// see half a configuration.
ConfigParseResult parseTunnelConfig(const QString &text)
{
    Parser parser;
    if (!parser.parse(text))
        return {std::nullopt, parser.error};
    return {std::move(parser.config), {}};
}

} // namespace lumivane::tunneld
