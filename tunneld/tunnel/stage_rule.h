#pragma once

#include "tunnel/tunnel_stage.h"

#include <QtGlobal>

namespace lumivane::tunneld {

enum class Operation { Idle, Starting, Stopping };

// What the poller last saw of our interface.
struct InterfaceObservation
{
    bool present = false;
    // Seconds since the epoch of the newest handshake over all peers; 0 when none happened yet.
    qint64 latestHandshake = 0;
};

// What the daemon knows beyond the interface: the user wants to be connected (a start and no stop
// since; a tunnel that is gone then is being waited for, not given up), or a tunnel of ours is
// up but carries nothing and is being brought back.
struct Intent
{
    bool wantsConnected = false;
    bool recovering = false;
    // The recovery has outlasted its budget: the stage says the wait is a long one.
    bool outlasting = false;
};

// Pure rule: daemon operation state plus observation give the stage. While our interface is up
// it routes the traffic, so the stage is never "disconnected" then: "connecting" until the first
// handshake, "connected" after it, whatever the handshake's age (an idle tunnel without
// keepalive makes none; the age is reported on its own). A recovery past its budget reads
// "waitingConnection": still trying, and for long now.
TunnelStage evaluateStage(Operation operation, const InterfaceObservation &seen, const Intent &intent = {});

} // namespace lumivane::tunneld
