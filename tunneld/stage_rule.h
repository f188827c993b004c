#pragma once

#include "tunnel_stage.h"

#include <QtGlobal>

#include <chrono>

namespace lumivane::tunneld {

enum class Operation { Idle, Starting, Stopping };

// What the poller last saw of the interface.
struct InterfaceObservation {
    bool present = false;
    // Seconds since the epoch of the newest handshake over all peers; 0 when none happened yet.
    qint64 latestHandshake = 0;
};

struct StagePolicy {
    std::chrono::seconds handshakeFreshFor{180};  // WireGuard rekeys well within this
    std::chrono::seconds firstHandshakeWithin{30};
};

// Pure rule: daemon operation state plus observation plus clock give the stage.
// upSince is when the interface was first seen up by us (start completed or adopted).
TunnelStage evaluateStage(Operation operation, const InterfaceObservation &seen, qint64 nowSecs, qint64 upSinceSecs,
                          const StagePolicy &policy);

}  // namespace lumivane::tunneld
