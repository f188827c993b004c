#include "host/linux/headless_host.h"

#include "host/linux/command_line.h"
#include "host/linux/control_server.h"
#include "host/linux/native_services.h"
#include "host/linux/single_instance.h"

#include "uiengine/engine.h"
#include "uiengine/headless_controller.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>

namespace lumivane::host {

bool headlessRequested(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--"))
            break;
        if (argument == QLatin1String("--headless"))
            return true;
    }
    return false;
}

int runHeadless(int argc, char **argv, const QStringList &arguments, SingleInstance &instance)
{
    // No display: Qt's platform that draws nowhere. Nothing here draws anyway.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    // SIGTERM (systemd's stop) ends the process as it is: every change is stored as it is made, and
    // the lock goes with the process.

    QStringList entryArguments = applicationArguments(arguments);
    entryArguments.removeAll(QStringLiteral("--headless"));
    const QString dataDirectory = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
    QString error;
    std::unique_ptr<uiengine::Engine> engine = uiengine::Engine::create({dataDirectory, entryArguments}, &error);
    if (!engine) {
        std::fprintf(stderr, "lumivane: cannot start: %s\n", qPrintable(error));
        return 1;
    }
    // The services a core without a window uses: the tunnel, and links (which go nowhere here).
#ifdef LUMIVANE_WITH_TUNNEL_SERVICE
    registerWireguardTunnel(engine->registrarFor(QStringLiteral("wireguard_tunnel")));
#endif
    ControlServer control(engine->messenger());
    QObject::connect(&instance, &SingleInstance::controlRequested, &control, &ControlServer::take);
    QObject::connect(&instance, &SingleInstance::activated, &application, [](const QStringList &) {
        std::fputs("lumivane: another start found this client running without a window; use the lumivane commands "
                   "(lumivane --help)\n",
                   stderr);
    });
    const std::unique_ptr<uiengine::HeadlessController> core = uiengine::HeadlessController::create(engine.get(), &error);
    if (!core) {
        std::fprintf(stderr, "lumivane: cannot start: %s\n", qPrintable(error));
        return 1;
    }
    if (!instance.listen(&error))
        std::fprintf(stderr, "lumivane: the command line cannot reach this client: %s\n", qPrintable(error));
    std::fputs("lumivane: running without a window; control it with the lumivane commands (lumivane --help)\n", stderr);
    return application.exec();
}

} // namespace lumivane::host
