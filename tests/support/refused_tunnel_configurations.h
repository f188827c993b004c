#pragma once

// Configurations a tunnel service must refuse before anything runs with system rights, and a part
// of the reason each must give. One table for the Linux daemon's rules and the Windows service,
// which apply the same parser.
#include <QByteArray>
#include <QString>

#include <vector>

namespace lumivane::testing {

struct RefusedTunnelConfiguration
{
    const char *name;
    QString text;
    QString reason;
};

inline QString tunnelKey(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// A complete, acceptable configuration; the rows below change one thing in it.
inline QString acceptableTunnelConfiguration(const QString &extraInterface = {}, const QString &extraPeer = {})
{
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n%2"
                          "[Peer]\nPublicKey = %3\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.2:51820\n%4")
        .arg(tunnelKey('a'), extraInterface, tunnelKey('b'), extraPeer);
}

inline std::vector<RefusedTunnelConfiguration> refusedTunnelConfigurations()
{
    const QString base = acceptableTunnelConfiguration();
    std::vector<RefusedTunnelConfiguration> rows;
    // Hooks run commands with system rights; SaveConfig writes files; Table changes routing policy.
    for (const char *key : {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig", "Table"}) {
        const QString name = QString::fromLatin1(key);
        rows.push_back(
            {key, acceptableTunnelConfiguration(name + QStringLiteral(" = true\n")), name + QStringLiteral(" is not allowed")});
    }
    rows.push_back({"hook in [Peer], lower case", acceptableTunnelConfiguration({}, QStringLiteral("postup = calc.exe\n")),
                    QStringLiteral("PostUp is not allowed")});
    rows.push_back({"hook smuggled on a second line",
                    QString(base).replace(QStringLiteral("10.66.0.2/32"), QStringLiteral("10.66.0.2/32\nPostUp = calc.exe")),
                    QStringLiteral("PostUp is not allowed")});
    rows.push_back({"unknown key", acceptableTunnelConfiguration(QStringLiteral("Jc = 4\n")),
                    QStringLiteral("unknown key Jc in [Interface]")});
    rows.push_back({"address with a short IPv4 form",
                    QString(base).replace(QStringLiteral("10.66.0.2/32"), QStringLiteral("10.66.2/32")),
                    QStringLiteral("Address must")});
    rows.push_back({"address with a command after it",
                    QString(base).replace(QStringLiteral("10.66.0.2/32"), QStringLiteral("10.66.0.2/32 & calc")),
                    QStringLiteral("Address must")});
    rows.push_back({"endpoint with command substitution",
                    QString(base).replace(QStringLiteral("192.0.2.2:51820"), QStringLiteral("$(reboot):51820")),
                    QStringLiteral("Endpoint must")});
    rows.push_back({"control character inside a value",
                    QString(base).replace(QStringLiteral("DNS = 10.66.0.1"), QStringLiteral("DNS = 10.66.0.1\r10.66.0.9")),
                    QStringLiteral("control characters")});
    rows.push_back({"key that is not a key", QString(base).replace(tunnelKey('a'), QStringLiteral("c2hvcnQ=")),
                    QStringLiteral("PrivateKey is not a 32-byte base64 key")});
    rows.push_back({"no peer", base.left(base.indexOf(QStringLiteral("[Peer]"))), QStringLiteral("no [Peer]")});
    return rows;
}

} // namespace lumivane::testing
