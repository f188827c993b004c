/*
 * Undoes what the client set up on the machine, in three steps: its tunnel services, the folder
 * above its configurations, and its start-at-login tasks. Services are found by the prefix of
 * their names, and each is handed to a TunnelServiceManager of its own, which decides whether it
 * may be stopped. A step that fails prints a line to stderr and turns the result into 1, but the
 * later steps still run.
 */
#include "host/windows/uninstall.h"

#include "host/windows/configuration_folder.h"
#include "host/windows/tunnel_service_manager.h"

#include "app/platform/login_task_windows.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <vector>

namespace lumivane::host {
namespace {

// The tunnel names of every service whose name starts with ours.
QStringList ourServiceTunnels()
{
    QStringList names;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager)
        return names;
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    // Called without a buffer only to learn the size in `needed`. The 1024 bytes on top leave room
    // for a service added between the two calls, and `resume` goes back to 0 so that the second
    // call lists from the start.
    EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume,
                          nullptr);
    std::vector<std::byte> buffer(needed + 1024);
    resume = 0;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                              reinterpret_cast<BYTE *>(buffer.data()), DWORD(buffer.size()), &needed, &count, &resume, nullptr)) {
        const auto *services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW *>(buffer.data());
        const QString prefix = QLatin1String(TunnelServiceManager::kServicePrefix);
        for (DWORD i = 0; i < count; ++i) {
            const QString name = QString::fromWCharArray(services[i].lpServiceName);
            // Windows compares service names without regard to case, so the prefix is matched the
            // same way; the rest keeps its spelling: "lumivanetunnel$Home" gives "Home".
            if (name.startsWith(prefix, Qt::CaseInsensitive))
                names << name.mid(prefix.size());
        }
    }
    CloseServiceHandle(manager);
    return names;
}

void say(const QString &line)
{
    std::fprintf(stderr, "lumivane: %s\n", qPrintable(line));
}

} // namespace

int removeWhatTheClientMade()
{
    int argc = 1;
    char name[] = "lumivane";
    char *argv[] = {name, nullptr};
    QCoreApplication application(argc, argv); // the stop waits on timers
    bool complete = true;

    for (const QString &tunnel : ourServiceTunnels()) {
        TunnelServiceManager manager;
        if (manager.initialize(tunnel))
            continue; // not a name we would have given
        const auto error = QCoro::waitFor(manager.stop());
        // A service that was already stopped is removed all the same; one of another program's is not ours.
        if (error && !error->contains(QLatin1String("not active")) && !error->contains(QLatin1String("not found"))) {
            say(*error);
            complete = false;
        }
    }

    const QString tunnels = ConfigurationFolder::standardPath();
    if (!tunnels.isEmpty()) {
        // What goes is the parent of the configuration folder, with everything in it. Forward
        // slashes come first because QFileInfo splits paths at them.
        const QString folder = QDir::toNativeSeparators(QFileInfo(QDir::fromNativeSeparators(tunnels)).path());
        if (QFileInfo::exists(folder)) {
            // Only a folder that is ours: a link would lead the removal elsewhere.
            if (const auto problem = ConfigurationFolder::check(folder)) {
                say(*problem);
                complete = false;
            } else if (!QDir(folder).removeRecursively()) {
                say(QStringLiteral("cannot remove %1").arg(folder));
                complete = false;
            }
        }
    }

    QString error;
    if (!login_task::removeAllTasks(&error)) {
        say(error);
        complete = false;
    }
    return complete ? 0 : 1;
}

} // namespace lumivane::host
