// The host program: opens the main window with the UI engine, registers the native services the
// application module calls, and runs the event loop until the window closes.
#include "host/linux/command_line.h"
#include "host/linux/host_window.h"

#include <QApplication>
#include <QDir>
#include <QIcon>

#include <cstdio>

namespace {

// The name of the desktop entry, the icon and the metadata that describe this program.
constexpr auto kDesktopId = "app.lumivane.Lumivane";

} // namespace

int main(int argc, char **argv)
{
    // Taken before Qt removes its own options from argv.
    const QStringList arguments = lumivane::host::entryArguments(argc, argv);

    // Answered before any display is opened, so they work over ssh and in scripts.
    switch (lumivane::host::commandLineRequest(arguments)) {
    case lumivane::host::CommandLineRequest::PrintVersion:
        std::fputs(qPrintable(lumivane::host::versionText()), stdout);
        return 0;
    case lumivane::host::CommandLineRequest::PrintHelp:
        std::fputs(qPrintable(lumivane::host::helpText()), stdout);
        return 0;
    case lumivane::host::CommandLineRequest::Run:
        break;
    }

    QApplication::setApplicationName(QStringLiteral("lumivane"));
    // A widgets application, for the tray icon's menu; the window itself is Qt Quick.
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(true);
    // Lets the desktop match the window with its entry (its name and icon in the task bar).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kDesktopId), QIcon(QStringLiteral(":/lumivane/icon.svg"))));

    const QString dataDirectory = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
    lumivane::host::HostWindow window({dataDirectory, arguments});
    if (!window.create(QStringLiteral("lumivane"), {10, 10}, {480, 800})) {
        std::fprintf(stderr, "lumivane: cannot start: %s\n", qPrintable(window.error()));
        return 1;
    }
    return application.exec();
}
