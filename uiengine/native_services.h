#pragma once

// The names under which the host registers its native services; the application module calls
// them by these names. This header is the whole contract between the two sides.
namespace uiengine::services {

inline constexpr char kWindowManager[] = "window_manager";
inline constexpr char kDisplayInformation[] = "screen_retriever";
inline constexpr char kUrlOpener[] = "url_launcher";
inline constexpr char kWireguardTunnel[] = "wireguard_tunnel";
// Stage changes of the tunnel service, as an event stream.
inline constexpr char kWireguardTunnelStages[] = "wireguard_tunnel/stages";

} // namespace uiengine::services
