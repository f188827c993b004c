#pragma once

#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Addresses and routes of the tunnel, over rtnetlink. Both go with the link when it is deleted;
// they are still recorded, so that one that another program removed can be put back.
namespace lumivane::tunneld {

// The kernel's main routing table.
inline constexpr quint32 kMainTable = 254;

struct Prefix
{
    QHostAddress address;
    int length = 0;

    int family() const; // AF_INET or AF_INET6
    QString text() const { return address.toString() + u'/' + QString::number(length); }
    bool isDefault() const { return length == 0; }
    bool operator==(const Prefix &) const = default;
};

size_t qHash(const Prefix &prefix, size_t seed = 0);

// "10.0.0.2", "10.0.0.0/8", "fd00::2/64"; a bare address is a host prefix.
std::optional<Prefix> parsePrefix(const QString &text);

QString addAddress(int ifindex, const Prefix &prefix);
// A route through the interface in the given table (the main table unless told otherwise).
QString addRoute(int ifindex, const Prefix &destination, quint32 table);
// Routes through the interface in the table, sent in batches over one socket: empty, or the first
// that failed and why. Thousands take milliseconds this way.
QString addRoutes(int ifindex, const QList<Prefix> &destinations, quint32 table);
// The destinations of every route through the interface in the table, both families, from one
// dump each (the kernel filters it where it can).
QSet<Prefix> routesThrough(int ifindex, quint32 table);

// The same two on a thread of their own: the daemon goes on answering everyone while the kernel
// takes or lists thousands of routes.
QCoro::Task<QString> addRoutesAside(int ifindex, QList<Prefix> destinations, quint32 table);
QCoro::Task<QSet<Prefix>> routesThroughAside(int ifindex, quint32 table);
// Whether any route of either family lives in this table.
bool tableHasRoutes(quint32 table);

// The link's MTU, 0 when unknown.
int linkMtu(int ifindex);

// Whether the machine has IPv6 at all (it can be turned off at boot or by sysctl).
bool ipv6Available();

} // namespace lumivane::tunneld
