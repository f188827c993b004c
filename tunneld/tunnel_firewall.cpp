/*
 * Builds one nftables table per address family to shield the tunnel's addresses and carry its mark
 * across conntrack, and takes it away again. Adding returns the table's handle, which the caller
 * keeps so that removal can recognise the same table.
 */
#include "tunnel_firewall.h"

#include "nft_commands.h"

#include <sys/socket.h>

namespace lumivane::tunneld {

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
    // Base 16 to suit the prefix: 51820 becomes 0xca6c.
    const QByteArray markText = "0x" + QByteArray::number(mark, 16);
    QByteArray out;
    out += "add chain " + table + " preraw { type filter hook prerouting priority raw; policy accept; }\n";
    for (const Prefix &address : addresses) {
        if (address.family() != family)
            continue;
        // Drops packets for a tunnel address that arrive by another interface, unless their source
        // is this machine itself.
        out += "add rule " + table + " preraw iifname != " + interface + ' ' + nft + " daddr " +
               address.address.toString().toLatin1() + " fib saddr type != local drop\n";
    }
    out += "add chain " + table + " premangle { type filter hook prerouting priority mangle; policy accept; }\n";
    out += "add rule " + table + " premangle meta l4proto udp meta mark set ct mark\n";
    out += "add chain " + table + " postmangle { type filter hook postrouting priority mangle; policy accept; }\n";
    // Saves the mark of outgoing tunnel UDP on its connection; premangle copies it onto the
    // replies before they are routed.
    out += "add rule " + table + " postmangle meta l4proto udp meta mark " + markText + " ct mark set meta mark\n";
    return out;
}

std::optional<qint64> addTunnelTable(int family, const QString &interfaceName, const QList<Prefix> &addresses, quint32 mark,
                                     QString *error)
{
    return addTableWithHandle(nftFamily(family), kTunnelTable, tunnelTableCommands(family, interfaceName, addresses, mark), error);
}

QString removeTunnelTable(const QByteArray &family, qint64 handle)
{
    const std::optional<qint64> present = tableHandle(family, kTunnelTable);
    // The bring-up records 0 before the table exists, so 0 matches by name alone; otherwise a
    // table with another handle stays, and that counts as success.
    if (!present || (handle != 0 && *present != handle))
        return {};
    QString error;
    deleteTableByHandle(family, *present, &error);
    return error;
}

} // namespace lumivane::tunneld
