#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace lumivane::tunneld {

// The stage names callers act on; the daemon only ever reports the first five of these itself.
enum class TunnelStage {
    Connected,
    Connecting,
    Disconnecting,
    Disconnected,
    WaitingConnection,
    Authenticating,
    Reconnect,
    NoConnection,
    Preparing,
    Denied,
    Exiting,
};

QString stageName(TunnelStage stage);
std::optional<TunnelStage> stageFromName(const QString &name);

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
