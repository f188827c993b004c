#pragma once

#include <QString>

#include <chrono>

namespace lumivane::tunneld {

// The daemon binary as its own client, for the package's removal: asks the daemon on socketPath
// to stop the tunnel and waits for the answer. Returns the process's exit code: 0 once the tunnel
// is down, also when none was running or no daemon listens (nothing is up through us then), and
// when a stop that failed or went unanswered still left the daemon with no tunnel up; 1 when the
// tunnel may still be up.
int stopTunnelThroughSocket(const QString &socketPath, std::chrono::milliseconds timeout = std::chrono::seconds(90));

} // namespace lumivane::tunneld
