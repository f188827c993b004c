/*
 * Translates stages to their text names and back through one table, and works out the current
 * stage from the running operation, the last look at the interface and two time limits. Nothing
 * here keeps state.
 */
#include "tunnel_stage.h"

#include <array>
#include <utility>

namespace lumivane::tunneld {

namespace {
constexpr std::array<std::pair<TunnelStage, const char *>, 11> kNames{{
    {TunnelStage::Connected, "connected"},
    {TunnelStage::Connecting, "connecting"},
    {TunnelStage::Disconnecting, "disconnecting"},
    {TunnelStage::Disconnected, "disconnected"},
    {TunnelStage::WaitingConnection, "waitingConnection"},
    {TunnelStage::Authenticating, "authenticating"},
    {TunnelStage::Reconnect, "reconnect"},
    {TunnelStage::NoConnection, "noConnection"},
    {TunnelStage::Preparing, "preparing"},
    {TunnelStage::Denied, "denied"},
    {TunnelStage::Exiting, "exiting"},
}};
}  // namespace

QString stageName(TunnelStage stage) {
    for (const auto &[value, name] : kNames) {
        if (value == stage) return QString::fromLatin1(name);
    }
    return {};
}

// The match is exact and case-sensitive; an unknown name gives nullopt.
std::optional<TunnelStage> stageFromName(const QString &name) {
    for (const auto &[value, text] : kNames) {
        if (name == QLatin1String(text)) return value;
    }
    return std::nullopt;
}

TunnelStage evaluateStage(Operation operation, const InterfaceObservation &seen, qint64 nowSecs, qint64 upSinceSecs,
                          const StagePolicy &policy) {
    // A running start or stop outranks the observation, so an interface that is already present
    // still reads as Connecting until the start ends.
    if (operation == Operation::Starting) return TunnelStage::Connecting;
    if (operation == Operation::Stopping) return TunnelStage::Disconnecting;
    if (!seen.present) return TunnelStage::Disconnected;
    // The limit is exclusive: with a count of 10, a handshake 9 seconds old gives Connected and
    // one 10 seconds old NoConnection.
    if (seen.latestHandshake > 0) {
        return nowSecs - seen.latestHandshake < policy.handshakeFreshFor.count() ? TunnelStage::Connected
                                                                                  : TunnelStage::NoConnection;
    }
    // Without a handshake the wait is measured from upSinceSecs instead.
    return nowSecs - upSinceSecs < policy.firstHandshakeWithin.count() ? TunnelStage::Connecting
                                                                      : TunnelStage::NoConnection;
}

}  // namespace lumivane::tunneld
