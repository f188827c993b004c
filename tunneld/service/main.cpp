// lumivane-tunneld: the privileged half of the client on Linux. It alone brings tunnels up and
// guards the traffic around them; the desktop client talks to it over a Unix socket that only root
// and one group may use.
#include "service/daemon_server.h"
#include "service/stop_command.h"
#include "guard/target_state.h"
#include "guard/traffic_guard.h"
#include "tunnel/kept_config.h"
#include "tunnel/tunnel_manager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace lumivane::tunneld;

namespace {

QString optionOrEnv(const QCommandLineParser &parser, const QString &option, const char *env, const QString &fallback)
{
    if (parser.isSet(option))
        return parser.value(option);
    const QString fromEnv = qEnvironmentVariable(env);
    return fromEnv.isEmpty() ? fallback : fromEnv;
}

// SIGTERM from systemd ends the loop normally, so the socket file is removed on the way out.
void quitOnTermination(QCoreApplication &app)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int fd = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        return;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
        signalfd_siginfo info{};
        while (read(fd, &info, sizeof info) > 0) {}
        QCoreApplication::quit();
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumivane-tunneld"));
    qSetMessagePattern(QStringLiteral(
        "lumivane-tunneld: %{if-debug}debug: %{endif}%{if-warning}warning: %{endif}%{if-critical}error: %{endif}%{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brings the client's WireGuard tunnel up and down on its behalf."));
    parser.addHelpOption();
    const ManagerOptions defaults;
    parser.addOptions({
        {QStringLiteral("socket"), QStringLiteral("Socket path (env LUMIVANE_TUNNELD_SOCKET)."), QStringLiteral("path")},
        {QStringLiteral("group"), QStringLiteral("Group allowed to use the socket (env LUMIVANE_TUNNELD_GROUP)."),
         QStringLiteral("name")},
        {QStringLiteral("state-dir"), QStringLiteral("Root-only directory for tunnel configurations."), QStringLiteral("path"),
         defaults.stateDirectory},
        {QStringLiteral("dns-kept-dir"),
         QStringLiteral("Directory that keeps /etc/resolv.conf as it was while the tunnel replaces it (kept across reboots)."),
         QStringLiteral("path"), defaults.dnsKeptDirectory},
        {QStringLiteral("interface"), QStringLiteral("Interface name until a client initialises another."),
         QStringLiteral("name"), defaults.interfaceName},
        {QStringLiteral("excluded-cgroup"),
         QStringLiteral("The cgroup (a folder of the cgroup v2 hierarchy) for processes outside the tunnel."),
         QStringLiteral("path")},
        {QStringLiteral("user-cgroups"), QStringLiteral("Where the users' user.slice lies (default: the cgroup v2 mount)."),
         QStringLiteral("path")},
        {QStringLiteral("portal-window"), QStringLiteral("How long a sign-in window to a network lasts, in seconds."),
         QStringLiteral("seconds"), QString::number(defaults.portalWindow.count())},
        {QStringLiteral("verbose"), QStringLiteral("Also log debug lines (or set QT_LOGGING_RULES).")},
        {QStringLiteral("stop-tunnel"), QStringLiteral("Ask the running daemon to stop the tunnel, wait, and exit.")},
        {QStringLiteral("reset-firewall"),
         QStringLiteral("Remove every firewall table of this service and forget the wish to be connected, then exit.")},
    });
    parser.process(app);
    // Debug lines come with every poll and request: for a terminal on demand, not for the journal.
    // QT_LOGGING_RULES still overrides this.
    if (!parser.isSet(QStringLiteral("verbose")))
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    if (parser.isSet(QStringLiteral("reset-firewall"))) {
        // The way back to a plain network whatever a daemon left behind: no tunnel is touched.
        const QString tables = TrafficGuard::resetAll();
        const QString stateDirectory = parser.value(QStringLiteral("state-dir"));
        const QString target = TargetState(stateDirectory).remove();
        // The kept configurations go with the wish: nothing brings a tunnel back by itself now.
        for (const QString &kept : QDir(stateDirectory).entryList({u'*' + QLatin1String(KeptConfig::kSuffix)}, QDir::Files))
            KeptConfig(QDir(stateDirectory).filePath(kept)).remove();
        for (const QString &error : {tables, target}) {
            if (!error.isEmpty())
                qCritical().noquote() << error;
        }
        return tables.isEmpty() && target.isEmpty() ? 0 : 1;
    }

    ManagerOptions managerOptions;
    managerOptions.stateDirectory = parser.value(QStringLiteral("state-dir"));
    managerOptions.interfaceName = parser.value(QStringLiteral("interface"));
    managerOptions.dnsKeptDirectory = parser.value(QStringLiteral("dns-kept-dir"));
    managerOptions.split.excludedCgroup = parser.value(QStringLiteral("excluded-cgroup"));
    managerOptions.split.userRoot = parser.value(QStringLiteral("user-cgroups"));
    if (const int seconds = parser.value(QStringLiteral("portal-window")).toInt(); seconds >= 1 && seconds <= 3600)
        managerOptions.portalWindow = std::chrono::seconds(seconds);

    ServerOptions serverOptions;
    serverOptions.socketPath = optionOrEnv(parser, QStringLiteral("socket"), "LUMIVANE_TUNNELD_SOCKET", serverOptions.socketPath);
    serverOptions.groupName = optionOrEnv(parser, QStringLiteral("group"), "LUMIVANE_TUNNELD_GROUP", serverOptions.groupName);
    if (parser.isSet(QStringLiteral("stop-tunnel")))
        return stopTunnelThroughSocket(serverOptions.socketPath);

    if (geteuid() != 0)
        qWarning("not running as root: tunnels cannot be brought up");

    // Before any thread starts (the D-Bus connection's): a thread made earlier would not have the
    // signals blocked and would take SIGTERM's default, ending the daemon without its clean-up.
    quitOnTermination(app);
    TunnelManager manager(managerOptions);
    if (const QStringList missing = manager.missingTools(); !missing.isEmpty())
        qCritical().noquote() << "missing tunnel tools:" << missing.join(QStringLiteral(", "))
                              << "- starts will fail until they are installed";
    if (const QString error = manager.prepareStateDirectory(); !error.isEmpty()) {
        qCritical().noquote() << error;
        return 1;
    }

    DaemonServer server(serverOptions, &manager);
    if (const QString error = server.listen(); !error.isEmpty()) {
        qCritical().noquote() << error;
        return 1;
    }
    manager.startPolling();
    return app.exec();
}
