#pragma once

namespace uiengine {
class Registrar;
}

namespace lumivane::host {

// The native services this host offers the application module, each on its named channel.
void registerDisplayInformation(uiengine::Registrar *registrar);
void registerUrlOpener(uiengine::Registrar *registrar);
void registerWindowManager(uiengine::Registrar *registrar);
// The WireGuard tunnel service: a client of lumivane-tunneld on its Unix socket.
void registerWireguardTunnel(uiengine::Registrar *registrar);
// The tray icon and its menu (tray_service.h).
void registerTray(uiengine::Registrar *registrar);

} // namespace lumivane::host
