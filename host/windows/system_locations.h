#pragma once

#include <QString>

#include <windows.h>
#include <shlobj.h>

#include <optional>

namespace lumivane::host {

// Where the system keeps things, asked of the system itself. The client runs elevated and
// inherits the user's environment, so no location is ever taken from an environment variable.

// A known folder (FOLDERID_ProgramData, FOLDERID_ProgramFiles, ...), or nothing.
std::optional<QString> knownFolder(REFKNOWNFOLDERID folder);

// wireguard.exe of the installed tunnel manager: its App Paths entry, then its folder under
// Program Files; nothing when neither holds it.
std::optional<QString> installedTunnelProgram();

// The system's text for an error code, on one line.
QString systemText(DWORD code);

} // namespace lumivane::host
