// The built-in WireGuard configuration for a node that answers without one.
#include "app/provisioning/provisioning.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"

#include <QRegularExpression>

namespace lumivane {
namespace {

// Control characters shown as escapes, so a hostile value cannot start a log line of its own.
QString printable(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// The endpoint host goes into a configuration line: only a host name or an IPv4 address may,
// so that nothing in it can end the line or add keys. Labels as the tunnel daemon takes them
// (letters, digits, inner hyphens, at most 63 each), or it would refuse the configuration.
bool isPlainHostName(const QString &host)
{
    static const QRegularExpression hostName(QRegularExpression::anchoredPattern(
        QStringLiteral("(?=.{1,253}\\z)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?")));
    return hostName.match(host).hasMatch();
}

bool isWireGuardKey(const QString &key)
{
    static const QRegularExpression base64Key(QStringLiteral("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$"));
    return base64Key.match(key).hasMatch();
}

} // namespace

QString Provisioning::generateStaticWireGuardConfig(const QString &server)
{
    QString host = server;
    host.remove(QStringLiteral("http://"));
    host.remove(QStringLiteral(":5000"));
    if (!isPlainHostName(host)) {
        debugLog(QStringLiteral("❌ Fallback WireGuard configuration refused: the node domain \"%1\" is not a plain host name")
                     .arg(printable(host)));
        return {};
    }
    const Settings &values = settings();
    if (!isWireGuardKey(values.fallbackPrivateKey) || !isWireGuardKey(values.fallbackPeerPublicKey)) {
        debugLog(QStringLiteral("❌ Fallback WireGuard configuration unavailable: set fallbackPrivateKey and "
                                "fallbackPeerPublicKey in the settings file to 44-character base64 WireGuard keys"));
        return {};
    }
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = %1\n"
                          "Address = 10.7.0.2/24\n"
                          "DNS = 1.1.1.1, 8.8.8.8\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = %2\n"
                          "AllowedIPs = 0.0.0.0/0\n"
                          "Endpoint = %3:51820\n"
                          "PersistentKeepalive = 25\n")
        .arg(values.fallbackPrivateKey, values.fallbackPeerPublicKey, host);
}

} // namespace lumivane
