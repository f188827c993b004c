#pragma once

#include <QLatin1String>
#include <QString>

#include <array>
#include <optional>
#include <utility>

// The tunnel's stages as the daemon, its client library and the host name them. The names are
// the wire form; the order is the one the application's channel uses.
namespace lumivane::tunneld {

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

namespace detail {
inline constexpr std::array<std::pair<TunnelStage, const char *>, 11> kStageNames{{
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
} // namespace detail

inline QString stageName(TunnelStage stage)
{
    for (const auto &[value, name] : detail::kStageNames) {
        if (value == stage)
            return QString::fromLatin1(name);
    }
    return {};
}

inline std::optional<TunnelStage> stageFromName(const QString &name)
{
    for (const auto &[value, text] : detail::kStageNames) {
        if (name == QLatin1String(text))
            return value;
    }
    return std::nullopt;
}

} // namespace lumivane::tunneld
