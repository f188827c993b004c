#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

namespace lumivane::tunneld {

// Where the kernel sends packets for an address: what tells whether the tunnel's peer can be
// reached at all, and whether the path to it changed (another link, gateway or source address).
struct EndpointRoute
{
    int outputInterface = 0;
    QHostAddress gateway; // null when the endpoint is on the link itself
    QHostAddress source;  // the address the kernel would send from

    bool operator==(const EndpointRoute &other) const = default;
};

// Asks the kernel (in the calling thread's network namespace) for the route a packet to
// `endpoint` marked with `fwmark` takes: marked as the WireGuard device marks its own packets, so
// that the answer is the path outside the tunnel. None when the kernel has no usable route
// (unreachable, prohibited, blackhole) or cannot be asked; then `error`, when given, says why.
std::optional<EndpointRoute> routeToEndpoint(const QHostAddress &endpoint, quint32 fwmark, QString *error = nullptr);

} // namespace lumivane::tunneld
