#pragma once

namespace uiengine {

// Start-up timestamps for bench/startup. With LUMIVANE_STARTUP_MARKS set in the environment each
// call writes one line "lumivane-mark <monotonic clock, ns> <what>" to standard error; without it
// a call costs one test of a flag. Safe from any thread (the render thread marks frames).
void startupMark(const char *what);

} // namespace uiengine
