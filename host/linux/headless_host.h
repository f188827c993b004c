#pragma once

#include <QStringList>

namespace lumivane::host {

class SingleInstance;

// "--headless": the application's core without a window, for servers and a user service. The
// process holds the single-instance lock already; it serves the command line until it is ended.
bool headlessRequested(const QStringList &arguments);
int runHeadless(int argc, char **argv, const QStringList &arguments, SingleInstance &instance);

} // namespace lumivane::host
