// The host program: opens the main window with the UI engine, registers the native services the
// application module calls, and runs the event loop until the window closes.
#include "host/linux/command_line.h"
#include "host/linux/control_client.h"
#include "host/linux/control_server.h"
#include "host/linux/headless_host.h"
#ifdef LUMIVANE_WITH_TUNNEL_SERVICE
#include "host/linux/exclude_command.h"
#endif
#include "host/linux/host_window.h"
#include "host/linux/single_instance.h"
#include "uiengine/startup_marks.h"
#ifdef LUMIVANE_WITH_INSPECTOR
#include "host/linux/inspector.h"
#endif

#include <QDir>
#include <QGuiApplication>
#include <QIcon>

#include <cstdio>
#include <memory>

namespace {

// The name of the desktop entry, the icon and the metadata that describe this program.
constexpr auto kDesktopId = "app.lumivane.Lumivane";

#ifdef LUMIVANE_WITH_INSPECTOR
constexpr bool kWithInspector = true;
#else
constexpr bool kWithInspector = false;
#endif

} // namespace

int main(int argc, char **argv)
{
    uiengine::startupMark("main");
    // Taken before Qt removes its own options from argv.
    const QStringList arguments = lumivane::host::entryArguments(argc, argv);

#ifdef LUMIVANE_WITH_TUNNEL_SERVICE
    // "lumivane exclude -- COMMAND" talks to the tunnel service, not to the client, and becomes
    // COMMAND outside the tunnel; it never opens a display.
    if (const std::optional<int> status = lumivane::host::runExcludeCommand(argc, argv, arguments))
        return *status;
#endif
    // Subcommands ("lumivane status") talk to the running client and never open a display.
    if (const auto command = lumivane::host::controlCommand(arguments, QDir::currentPath()))
        return lumivane::host::runControlCommandLine(argc, argv, *command);

    // Answered before any display is opened, so they work over ssh and in scripts.
    switch (lumivane::host::commandLineRequest(arguments)) {
    case lumivane::host::CommandLineRequest::PrintVersion:
        std::fputs(qPrintable(lumivane::host::versionText()), stdout);
        return 0;
    case lumivane::host::CommandLineRequest::PrintHelp:
        std::fputs(qPrintable(lumivane::host::helpText(kWithInspector)), stdout);
        return 0;
    case lumivane::host::CommandLineRequest::Run:
        break;
    }
    const lumivane::host::InspectorRequest inspectorRequest = lumivane::host::inspectorRequest(arguments);
    if (inspectorRequest.requested && !kWithInspector) {
        std::fputs("lumivane: this build has no inspector (packaged builds leave it out)\n", stderr);
        return 2;
    }
    if (!inspectorRequest.error.isEmpty()) {
        std::fprintf(stderr, "lumivane: %s\n", qPrintable(inspectorRequest.error));
        return 2;
    }

    QGuiApplication::setApplicationName(QStringLiteral("lumivane"));
    // Two clients on the same stores would both write them and drive the same tunnel: a second
    // start hands its arguments to the first, which comes to the front, and ends. Decided before
    // any display is opened.
    lumivane::host::SingleInstance instance(lumivane::host::SingleInstance::defaultFolder(),
                                            lumivane::host::SingleInstance::defaultKey());
    if (!instance.claim()) {
        QString error;
        if (!instance.handOver(arguments, &error)) {
            std::fprintf(stderr, "lumivane: %s\n", qPrintable(error));
            return 1;
        }
        std::fputs("lumivane: already running; its window is brought to the front\n", stdout);
        return 0;
    }
    if (lumivane::host::headlessRequested(arguments))
        return lumivane::host::runHeadless(argc, argv, arguments, instance);

    QGuiApplication application(argc, argv);
    uiengine::startupMark("application made");
    application.setQuitOnLastWindowClosed(true);
    // Lets the desktop match the window with its entry (its name and icon in the task bar).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kDesktopId), QIcon(QStringLiteral(":/lumivane/icon.svg"))));

#ifdef LUMIVANE_WITH_INSPECTOR
    // Before the window, so that a refused socket path stops the program before anything shows.
    std::unique_ptr<lumivane::host::Inspector> inspector;
    if (inspectorRequest.requested) {
        QString error;
        inspector = lumivane::host::Inspector::listen(inspectorRequest.socketPath, &error);
        if (!inspector) {
            std::fprintf(stderr, "lumivane: cannot start the inspector: %s\n", qPrintable(error));
            return 1;
        }
    }
#endif

    const QString dataDirectory = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
    lumivane::host::HostWindow window({dataDirectory, lumivane::host::applicationArguments(arguments)});
    if (!window.create(QStringLiteral("lumivane"), {10, 10}, {480, 800})) {
        std::fprintf(stderr, "lumivane: cannot start: %s\n", qPrintable(window.error()));
        return 1;
    }
#ifdef LUMIVANE_WITH_INSPECTOR
    if (inspector)
        inspector->setWindow(window.window());
#endif
    QObject::connect(&instance, &lumivane::host::SingleInstance::activated, &application,
                     [&window](const QStringList &handedOver) {
                         std::fprintf(stderr, "lumivane: another start handed over %lld argument(s); showing the window\n",
                                      static_cast<long long>(handedOver.size()));
                         lumivane::host::bringToFront(window.window());
                     });
    lumivane::host::ControlServer control(window.engine()->messenger());
    QObject::connect(&instance, &lumivane::host::SingleInstance::controlRequested, &control,
                     &lumivane::host::ControlServer::take);
    if (QString error; !instance.listen(&error))
        std::fprintf(stderr, "lumivane: a second start cannot reach this one: %s\n", qPrintable(error));
    return application.exec();
}
