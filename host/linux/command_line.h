#pragma once

#include <QString>
#include <QStringList>

namespace lumivane::host {

// What the program's own flags ask for. Everything else on the command line is handed to the
// application untouched.
enum class CommandLineRequest { Run, PrintVersion, PrintHelp };

CommandLineRequest commandLineRequest(const QStringList &arguments);

// "lumivane 1.2.3"
QString versionText();
// One line per flag the program understands.
QString helpText();

} // namespace lumivane::host
