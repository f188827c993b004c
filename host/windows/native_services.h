#pragma once

namespace uiengine {
class Registrar;
}

namespace lumivane::host {

class Win32Window;

// The native services this host offers the application module, each on its named channel.
void registerDisplayInformation(uiengine::Registrar *registrar);
void registerUrlOpener(uiengine::Registrar *registrar);
// Works on the top-level window, which holds the engine's view.
void registerWindowManager(uiengine::Registrar *registrar, Win32Window *window);
// The WireGuard tunnel service, through the Service Control Manager.
void registerWireguardTunnel(uiengine::Registrar *registrar);

} // namespace lumivane::host
