/*
 * Runs a command outside the tunnel by having this very process excluded first and then replacing
 * it with the command. The process id survives execvp(), so what the tunnel service did for this
 * process holds for the command too. Arguments that do not start with the subcommand's word give
 * no value, and the caller carries on.
 */
#include "host/linux/exclude_command.h"

#include "client/tunnel_daemon_client.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace lumivane::host {

namespace {

constexpr const char *kUsage = "Usage: lumivane exclude -- COMMAND [ARGUMENT…]\n"
                               "Runs COMMAND outside the VPN: its traffic and its children's goes the way it would\n"
                               "without Lumivane, while the rest stays in the tunnel.\n";

} // namespace

std::optional<int> runExcludeCommand(int argc, char **argv, const QStringList &arguments)
{
    // The arguments after the program's name.
    if (arguments.value(0) != QLatin1String("exclude"))
        return std::nullopt;
    if (arguments.value(1) == QLatin1String("--help") || arguments.value(1) == QLatin1String("-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const qsizetype separator = arguments.indexOf(QStringLiteral("--"));
    // For "exclude -- ls -l" the separator is at index 1 of 4, so the command is "ls -l". Without
    // a separator indexOf() gives -1, and with nothing after it 2 >= 2 holds; both print the usage
    // and return 2.
    if (separator != 1 || separator + 1 >= arguments.size()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const QStringList command = arguments.mid(separator + 1);
    {
        // This block ends the application object and the client before execvp(), which runs no
        // destructors when it succeeds.
        QCoreApplication application(argc, argv);
        TunnelDaemonClient client;
        const TunnelReply reply = QCoro::waitFor(client.excludeProcess(QCoreApplication::applicationPid()));
        if (reply.code == tunneld::ErrorCode::NotRunning) {
            // Without a tunnel everything is outside it; the program runs as asked.
            std::fprintf(stderr, "lumivane: not connected; %s runs outside the VPN as everything does\n",
                         qPrintable(command.first()));
        } else if (!reply.ok()) {
            // Started anyway it would run inside the tunnel, which is what the user asked to avoid.
            std::fprintf(stderr, "lumivane: cannot run %s outside the VPN: %s\n", qPrintable(command.first()),
                         qPrintable(reply.error));
            return 1;
        }
    }
    // execvp() wants writable, zero-terminated strings and a null pointer after the last. storage
    // owns the bytes that argvOut points into, so it must stay unchanged until the call.
    std::vector<QByteArray> storage;
    for (const QString &argument : command)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> argvOut;
    for (QByteArray &argument : storage)
        argvOut.push_back(argument.data());
    argvOut.push_back(nullptr);
    execvp(argvOut.front(), argvOut.data());
    // Reached only when execvp() failed; 127 is what shells return for a command that was not
    // found.
    std::fprintf(stderr, "lumivane: cannot run %s: %s\n", argvOut.front(), std::strerror(errno));
    return 127;
}

} // namespace lumivane::host
