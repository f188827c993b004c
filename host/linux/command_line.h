#pragma once

#include <QString>
#include <QStringList>

namespace lumivane::host {

// What the program's own flags ask for. Everything else on the command line is handed to the
// application untouched.
enum class CommandLineRequest { Run, PrintVersion, PrintHelp };

CommandLineRequest commandLineRequest(const QStringList &arguments);

// "--inspector PATH" (or "--inspector=PATH"): the socket the test inspector is to serve on.
struct InspectorRequest
{
    bool requested = false;
    QString socketPath;
    QString error; // a request without a path
};
InspectorRequest inspectorRequest(const QStringList &arguments);

// The arguments the application receives: the program's own flags taken out.
QStringList applicationArguments(const QStringList &arguments);

// "lumivane 1.2.3"
QString versionText();
// One line per flag the program understands; the inspector's only where it is built in.
QString helpText(bool withInspector);

} // namespace lumivane::host
