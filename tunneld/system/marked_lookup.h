#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace lumivane::tunneld {

// Where the daemon's own lookups of endpoint names go while the guard blocks: to the resolvers that
// were in force before the tunnel's DNS, outside the tunnel, each query marked as the tunnel's own
// packets are so that the guard lets exactly these through.
struct LookupRoute
{
    QList<QHostAddress> resolvers;
    quint32 mark = 0;

    bool usable() const { return !resolvers.isEmpty() && mark != 0; }
};

// The nameservers of a resolv.conf text that a query can reach outside the tunnel: loopback ones
// (a local stub, which would ask on our behalf unmarked) and those in `tunnelDns` are left out.
QList<QHostAddress> outsideResolvers(const QByteArray &resolvConf, const QStringList &tunnelDns);

// The network's resolvers on this machine: those of resolv.conf and, where that names only a local
// stub, the servers systemd-resolved forwards to (its own list), in that order, without repeats.
// The paths are there for tests.
QList<QHostAddress> machineResolvers(const QStringList &tunnelDns,
                                     const QStringList &files = {QStringLiteral("/etc/resolv.conf"),
                                                                 QStringLiteral("/run/systemd/resolve/resolv.conf")});

// The addresses of `host` (the hosts file first, then DNS through `route`), IPv4 first; empty when
// it does not resolve within `limit`. Runs on a thread of its own.
QCoro::Task<QList<QHostAddress>> lookUpMarked(QString host, LookupRoute route,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs `work` on a thread of its own and resumes the caller on its thread when it is done. A
// caller that stops waiting leaves the thread to end by itself: `work` must own what it touches.
QCoro::Task<> runBlocking(std::function<void()> work);

} // namespace lumivane::tunneld
