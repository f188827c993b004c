#pragma once

#include <string>

namespace lumivane::host {

// Whether this process runs with an elevated (administrator) token.
bool isElevated();

// Opens `target` (an address, a document or a program) through the shell of the user's desktop,
// which runs without elevation whatever this process has: an elevated client would otherwise
// start the user's browser elevated too. False when there is no desktop shell to ask (no Explorer
// running) or it refused.
bool openThroughDesktopShell(const std::wstring &target);

// Opens `target` for the user: directly when this process is not elevated, else through the
// desktop's shell (and not at all when there is none, rather than elevated).
bool openForUser(const std::wstring &target);

} // namespace lumivane::host
