#pragma once

#include "system/tunnel_routes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The nftables table a tunnel that takes all traffic of a family needs beside its policy rules:
// packets for the tunnel's own address that arrive from elsewhere are dropped (nobody on the
// local network can reach into the tunnel), and the mark of the tunnel's own UDP packets follows
// their connection, so that answers pass the reverse-path check.
namespace lumivane::tunneld {

inline constexpr const char *kTunnelTable = "lumivane_tunnel";

// "ip" or "ip6", for AF_INET or AF_INET6.
QByteArray nftFamily(int family);

// The commands inside our table for one family (the table itself is added around them).
QByteArray tunnelTableCommands(int family, const QString &interfaceName, const QList<Prefix> &addresses, quint32 mark);

// Adds the table for that family: its handle, or nothing and `error` says why (a table of our name
// that is already there, whoever made it, is an error: it is not added to).
std::optional<qint64> addTunnelTable(int family, const QString &interfaceName, const QList<Prefix> &addresses, quint32 mark,
                                     QString *error);
// Removes our table of that family: by handle when known; else (killed before the handle was
// written down) only a table that carries our mark in its comment.
QString removeTunnelTable(const QByteArray &family, qint64 handle, quint32 mark);

} // namespace lumivane::tunneld
