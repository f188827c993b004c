#pragma once

namespace lumivane::host {

// What the installer runs (`lumivane.exe /uninstall`, as SYSTEM) before it removes the program's
// files: our tunnel services are stopped and removed (only those we made), the configuration
// folder goes (only when it is ours), and so do the start-at-login tasks. Answers 0 when all
// of it went.
int removeWhatTheClientMade();

} // namespace lumivane::host
