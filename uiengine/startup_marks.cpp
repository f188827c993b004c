#include "uiengine/startup_marks.h"

#include <QtGlobal>

#include <chrono>
#include <algorithm>
#include <cstdio>

namespace uiengine {

void startupMark(const char *what)
{
    static const bool enabled = qEnvironmentVariableIsSet("LUMIVANE_STARTUP_MARKS");
    if (!enabled)
        return;
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock the benchmark reads too.
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    char line[160];
    const int length = std::snprintf(line, sizeof line, "lumivane-mark %lld %s\n", ns, what);
    std::fwrite(line, 1, length > 0 ? std::min<size_t>(length, sizeof line - 1) : 0, stderr);
}

} // namespace uiengine
