#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <utility>

// What the daemon's tests and benchmarks over the namespace lab share.

// Runs a client call to its end, the calling thread's loop turning meanwhile.
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// From a start to "connected" in the lab: a handshake over the veth link, with room for a slow machine.
inline constexpr int kConnectTimeoutMs = 15000;
// The node's end of the lab's link and its wireguard-go's port: the Endpoint of NamespaceLab::clientConfig().
inline const QString kNodeAddress = QStringLiteral("192.0.2.2");
inline constexpr quint16 kNodePort = 51820;
inline const QString kNodeEndpoint = kNodeAddress + u':' + QString::number(kNodePort);
// The node inside the tunnel, the DNS server of NamespaceLab::clientConfig().
inline const QString kTunnelDns = QStringLiteral("10.66.0.1");
// Where the daemon writes down each step it takes (under its /run).
inline const QString kStateDir = QStringLiteral("/run/lumivane/private");
