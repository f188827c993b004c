// The host program: opens the main window with the UI engine, registers the native services the
// application module calls, and runs the event loop until the window closes.
#include "host/linux/host_window.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    // Taken before Qt removes its own options from argv.
    const QStringList arguments = lumivane::host::entryArguments(argc, argv);

    QGuiApplication::setApplicationName(QStringLiteral("lumivane"));
    QGuiApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(true);

    const QString dataDirectory = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
    lumivane::host::HostWindow window({dataDirectory, arguments});
    if (!window.create(QStringLiteral("lumivane"), {10, 10}, {480, 800})) {
        std::fprintf(stderr, "lumivane: cannot start: %s\n", qPrintable(window.error()));
        return 1;
    }
    return application.exec();
}
