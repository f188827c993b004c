#pragma once

#include "host/linux/control_command_line.h"

namespace lumivane::host {

class SingleInstance;

// Runs one subcommand against the running client (over `instance`'s socket) and prints what it
// answers; the result is the program's exit code. `connect` starts a client without a window
// when none runs; the other commands then end with kExitNoClient.
int runControlCommand(const ControlCommand &command, SingleInstance &instance);
// The same from main(): sets up what the command needs first (no display, no window).
int runControlCommandLine(int argc, char **argv, const ControlCommand &command);

} // namespace lumivane::host
