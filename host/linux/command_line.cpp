/*
 * Reads the program's own flags out of the argument list and writes the version and help texts.
 * Three separate passes go over the same list: one chooses between running and printing, one finds
 * the inspector's socket path, one builds the list without the inspector flag. They share no
 * state, and each ends at a bare "--". The two inspector passes must agree on how the flag is
 * spelt, so both use the same two constants.
 */
#include "host/linux/command_line.h"

#include "host/linux/control_command_line.h"
#include "lumivane_version.h"

namespace lumivane::host {

CommandLineRequest commandLineRequest(const QStringList &arguments)
{
    // The first of the two flags wins, as with most programs; "--" ends the options.
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--"))
            break;
        if (argument == QLatin1String("--version") || argument == QLatin1String("-v"))
            return CommandLineRequest::PrintVersion;
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            return CommandLineRequest::PrintHelp;
    }
    return CommandLineRequest::Run;
}

namespace {

const QLatin1String kInspectorFlag("--inspector");
const QLatin1String kInspectorWithPath("--inspector=");

} // namespace

InspectorRequest inspectorRequest(const QStringList &arguments)
{
    InspectorRequest request;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        if (argument == kInspectorFlag) {
            request.requested = true;
            // A flag in last place has no path after it; the empty string left here becomes the
            // error below.
            request.socketPath = i + 1 < arguments.size() ? arguments[i + 1] : QString();
        } else if (argument.startsWith(kInspectorWithPath)) {
            request.requested = true;
            request.socketPath = argument.mid(kInspectorWithPath.size());
        } else {
            continue;
        }
        // Catches "--inspector" in last place, "--inspector=" and "--inspector --" alike.
        // `requested` stays true beside the error, so a caller has to look at both.
        if (request.socketPath.isEmpty() || request.socketPath == QLatin1String("--"))
            request.error = QStringLiteral("--inspector needs the path of a new socket, e.g. --inspector /tmp/lumivane-inspector");
        return request;
    }
    return request;
}

// Only the inspector flag goes; --help, --version and --headless stay in the list: [lumivane,
// --inspector, /tmp/s, --headless] becomes [lumivane, --headless].
QStringList applicationArguments(const QStringList &arguments)
{
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--")) {
            // The "--" itself is kept, so that the application also sees where the options end.
            kept += arguments.mid(i);
            break;
        }
        if (arguments[i] == kInspectorFlag)
            ++i; // and its path
        else if (!arguments[i].startsWith(kInspectorWithPath))
            kept << arguments[i];
    }
    return kept;
}

QString versionText()
{
    return QStringLiteral("lumivane %1\n").arg(QLatin1String(kLumivaneVersion));
}

QString helpText(bool withInspector)
{
    QString help = QStringLiteral("Usage: lumivane [--help | --version | --headless]%1\n"
                                  "       lumivane COMMAND [OPTIONS]\n"
                                  "Lumivane, a WireGuard VPN client.\n"
                                  "\n"
                                  "  -h, --help        show this help and exit\n"
                                  "  -v, --version     show the version and exit\n"
                                  "      --headless    run without a window (servers, the lumivane.service user service)\n")
                       .arg(withInspector ? QStringLiteral(" [--inspector PATH]") : QString());
    if (withInspector)
        help += QStringLiteral("      --inspector PATH  let tests drive this window through a new Unix socket at PATH\n"
                               "                    (mode 0600; refused when PATH exists; development builds only)\n");
    help += QLatin1Char('\n') + controlCommandsSummary();
    // exclude has no row in the command table, so its line is written here, padded by hand to the
    // table's 12 columns.
    help += QStringLiteral("  exclude     run a program outside the VPN (talks to the tunnel service):\n"
                           "              lumivane exclude -- COMMAND [ARGUMENT…]\n");
    help += QStringLiteral("\nExit status: 0 success, 1 the command failed, 2 the command line is wrong, 3 no client runs.\n");
    return help;
}

} // namespace lumivane::host
