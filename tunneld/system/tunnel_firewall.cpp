/*
 * Builds, loads and removes the tunnel's nft table, one per address family. tunnelTableCommands()
 * writes the chains and rules as text, and addTunnelTable() loads them under an owner comment,
 * clearing a leftover of ours first. removeTunnelTable() deletes a table only when its recorded
 * handle or, lacking one, its comment shows it to be this tunnel's.
 */
#include "system/tunnel_firewall.h"

#include "system/nft_commands.h"

#include <sys/socket.h>

namespace lumivane::tunneld {

namespace {

// Written into our table, so that a table of ours whose handle was never recorded is still told
// from a namesake of another program's.
constexpr char kOwnerPrefix[] = "lumivane tunnel 0x";

// The mark is written in hex: 51820 gives "lumivane tunnel 0xca6c".
QByteArray ownerComment(quint32 mark)
{
    return kOwnerPrefix + QByteArray::number(mark, 16);
}

} // namespace

QByteArray nftFamily(int family)
{
    return family == AF_INET6 ? QByteArrayLiteral("ip6") : QByteArrayLiteral("ip");
}

QByteArray tunnelTableCommands(int family, const QString &interfaceName, const QList<Prefix> &addresses, quint32 mark)
{
    const QByteArray nft = nftFamily(family);
    const QByteArray table = nft + ' ' + kTunnelTable;
    // Interface names are checked to plain characters; quoted, nft takes every one of them.
    const QByteArray interface = '"' + interfaceName.toLatin1() + '"';
    const QByteArray markText = "0x" + QByteArray::number(mark, 16);
    QByteArray out;
    // Priority raw comes before connection tracking, so dropped packets never create an entry
    // there.
    out += "add chain " + table + " preraw { type filter hook prerouting priority raw; policy accept; }\n";
    for (const Prefix &address : addresses) {
        // An ip rule cannot hold an IPv6 address, nor an ip6 rule an IPv4 one.
        if (address.family() != family)
            continue;
        // Drops packets for the tunnel's address that arrive on another interface, unless their
        // source is one of this machine's own addresses.
        out += "add rule " + table + " preraw iifname != " + interface + ' ' + nft + " daddr " +
               address.address.toString().toLatin1() + " fib saddr type != local drop\n";
    }
    out += "add chain " + table + " premangle { type filter hook prerouting priority mangle; policy accept; }\n";
    // Works with the postmangle rule: an outgoing UDP packet with the tunnel's mark stores it in
    // its connection, and the reply gets it back here before routing, so both directions are
    // routed by the same mark.
    out += "add rule " + table + " premangle meta l4proto udp meta mark set ct mark\n";
    out += "add chain " + table + " postmangle { type filter hook postrouting priority mangle; policy accept; }\n";
    out += "add rule " + table + " postmangle meta l4proto udp meta mark " + markText + " ct mark set meta mark\n";
    return out;
}

std::optional<qint64> addTunnelTable(int family, const QString &interfaceName, const QList<Prefix> &addresses, quint32 mark,
                                     QString *error)
{
    const QByteArray nft = nftFamily(family);
    if (const std::optional<qint64> present = tableHandle(nft, kTunnelTable)) {
        // Ours by its comment, left behind by a tunnel whose record was lost: it goes. Another
        // program's stays, and this tunnel does without.
        const NftResult listed = runNftCommands("list table " + nft + ' ' + kTunnelTable + '\n');
        // Only the prefix is compared, so a leftover with a different mark is recognised too.
        const bool leftByUs = listed.ok && listed.output.contains(QByteArray("comment \"") + kOwnerPrefix);
        if (leftByUs && deleteTableByHandle(nft, *present, error))
            return addTableWithHandle(nft, kTunnelTable, tunnelTableCommands(family, interfaceName, addresses, mark), error,
                                      ownerComment(mark));
        if (error)
            *error = QStringLiteral("an nft table %1 %2 is there already and is not this tunnel's; it is left as it is")
                         .arg(QString::fromLatin1(nft), QString::fromLatin1(kTunnelTable));
        return std::nullopt;
    }
    return addTableWithHandle(nft, kTunnelTable, tunnelTableCommands(family, interfaceName, addresses, mark), error,
                              ownerComment(mark));
}

QString removeTunnelTable(const QByteArray &family, qint64 handle, quint32 mark)
{
    const std::optional<qint64> present = tableHandle(family, kTunnelTable);
    // Another handle means the table was replaced since, so it is left alone. Zero stands for a
    // handle that was not recorded.
    if (!present || (handle != 0 && *present != handle))
        return {};
    if (handle == 0) {
        const NftResult listed = runNftCommands("list table " + family + ' ' + kTunnelTable + '\n');
        // The whole comment with its closing quote must match, so mark 0xca6 does not pass for
        // 0xca6c.
        if (!listed.ok || !listed.output.contains("comment \"" + ownerComment(mark) + '"'))
            return {};
    }
    QString error;
    // Deleting by handle cannot hit a table that took the name after the check.
    deleteTableByHandle(family, *present, &error);
    return error;
}

} // namespace lumivane::tunneld
