#pragma once

#include <QStringList>

#include <optional>

namespace lumivane::host {

// `lumivane exclude -- COMMAND…`: asks the tunnel service to put this process outside the tunnel,
// then becomes COMMAND (its children stay outside too). None when the command line is not this
// subcommand; else the exit status for a command that could not be started (on success this
// never returns).
std::optional<int> runExcludeCommand(int argc, char **argv, const QStringList &arguments);

} // namespace lumivane::host
