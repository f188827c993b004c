#include "host/linux/command_line.h"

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

QString versionText()
{
    return QStringLiteral("lumivane %1\n").arg(QLatin1String(kLumivaneVersion));
}

QString helpText()
{
    return QStringLiteral("Usage: lumivane [--help | --version]\n"
                          "Lumivane, a WireGuard VPN client.\n"
                          "\n"
                          "  -h, --help     show this help and exit\n"
                          "  -v, --version  show the version and exit\n");
}

} // namespace lumivane::host
