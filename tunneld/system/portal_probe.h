#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace lumivane::tunneld {

// One plain HTTP GET of the daemon's own, to tell whether the network in front of the tunnel
// wants a sign-in page seen: a network that lets the request through answers the page's own
// status (204 for the usual check pages); one that wants a sign-in answers with its page or a
// redirect to it.
struct PortalProbeAnswer
{
    bool reached = false; // an HTTP status line came back
    int status = 0;
};

// `mark` goes on the socket before it connects, so that the packets take the way outside the
// tunnel and the guard knows them (0: none). Blocking work runs on a thread of its own; the
// whole exchange is bounded by `limit`.
QCoro::Task<PortalProbeAnswer> fetchPortalProbe(QHostAddress address, quint16 port, QByteArray host, QByteArray path,
                                                quint32 mark, std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace lumivane::tunneld
