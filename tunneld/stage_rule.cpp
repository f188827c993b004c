/*
 * Turns an operation, an observation and two clock readings into a stage; the first condition that
 * fits wins, so a running start or stop hides the interface's state.
 */
#include "stage_rule.h"

namespace lumivane::tunneld {

TunnelStage evaluateStage(Operation operation, const InterfaceObservation &seen, qint64 nowSecs, qint64 upSinceSecs,
                          const StagePolicy &policy) {
    if (operation == Operation::Starting) return TunnelStage::Connecting;
    if (operation == Operation::Stopping) return TunnelStage::Disconnecting;
    if (!seen.present) return TunnelStage::Disconnected;
    // With the default 180 seconds, a handshake 179 seconds old is Connected and one 180 seconds
    // old is NoConnection.
    if (seen.latestHandshake > 0) {
        return nowSecs - seen.latestHandshake < policy.handshakeFreshFor.count() ? TunnelStage::Connected
                                                                                  : TunnelStage::NoConnection;
    }
    return nowSecs - upSinceSecs < policy.firstHandshakeWithin.count() ? TunnelStage::Connecting
                                                                      : TunnelStage::NoConnection;
}

}  // namespace lumivane::tunneld
