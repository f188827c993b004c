/*
 * Folds the operation, the observation and the intent into one stage by testing them in order, the
 * first match winning, so a start or stop in progress hides what the interface shows.
 */
#include "tunnel/stage_rule.h"

namespace lumivane::tunneld {

TunnelStage evaluateStage(Operation operation, const InterfaceObservation &seen, const Intent &intent)
{
    if (operation == Operation::Starting)
        return TunnelStage::Connecting;
    if (operation == Operation::Stopping)
        return TunnelStage::Disconnecting;
    // Tested ahead of presence, so a long recovery reads the same with or without an interface.
    if (intent.recovering && intent.outlasting)
        return TunnelStage::WaitingConnection;
    if (!seen.present)
        return intent.wantsConnected ? TunnelStage::Connecting : TunnelStage::Disconnected;
    if (intent.recovering)
        return TunnelStage::Connecting;
    return seen.latestHandshake > 0 ? TunnelStage::Connected : TunnelStage::Connecting;
}

} // namespace lumivane::tunneld
