#include "host/windows/host_entry.h"

#include "host/windows/host_window.h"

#include <QGuiApplication>
#include <QQuickWindow>

namespace lumivane::host {

bool runningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

int runHost(const std::wstring &dataDirectory, const std::vector<std::string> &arguments, std::wstring *error)
{
    // Qt gets no arguments of the user's: they all belong to the application module.
    char programName[] = "lumivane";
    char platformOption[] = "-platform";
    char freetypeFonts[] = "windows:fontengine=freetype";
    char *qtArgv[] = {programName, nullptr, nullptr, nullptr};
    int qtArgc = 1;
    QGuiApplication::setApplicationName(QStringLiteral("lumivane"));
    const bool wine = runningUnderWine();
    // Wine's shader compiler rejects the scene graph's Direct3D shaders, which leaves the window
    // blank, and what OpenGL draws into a child window never reaches the screen there; the
    // software renderer shows. A back end chosen in the environment is left alone.
    if (wine && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Wine's GDI crashes Qt's GDI font engine while it reads a font's character map (the first
    // screen with a new face took the program down); Qt's own FreeType engine reads the fonts itself.
    if (wine) {
        qtArgv[qtArgc++] = platformOption;
        qtArgv[qtArgc++] = freetypeFonts;
    }
    QGuiApplication application(qtArgc, qtArgv);

    QStringList entryArguments;
    for (const std::string &argument : arguments)
        entryArguments << QString::fromStdString(argument);
    HostWindow window({QString::fromStdWString(dataDirectory), entryArguments});
    if (!window.create(L"lumivane", {10, 10}, {480, 800})) {
        if (error)
            *error = window.error().toStdWString();
        return 1;
    }
    window.setQuitOnClose(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

} // namespace lumivane::host
