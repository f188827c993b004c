// lumivane.exe: the console, COM and the arguments, then the host library, which opens the window
// with the UI engine and runs the message loop. Nothing here links Qt or the engine, so when either
// is missing the user learns what is missing instead of getting the system loader's error.
#include "host/windows/command_line.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <io.h>
#include <string>
#include <vector>

namespace {

using HostRun = int (*)(const wchar_t *dataDirectory, const char *const *arguments, int count, wchar_t *error, int errorSize);
using HostUninstall = int (*)();

constexpr wchar_t kHostLibrary[] = L"lumivane_host.dll";
constexpr wchar_t kEngineLibrary[] = L"lumivane_uiengine.dll";

// Standard output and standard error follow the console when they are not already connected to
// a pipe or a file (a program started from a script keeps its redirections).
void reopenOnConsole(DWORD which, FILE *stream, int descriptor)
{
    const HANDLE current = GetStdHandle(which);
    if (current && current != INVALID_HANDLE_VALUE && GetFileType(current) != FILE_TYPE_UNKNOWN)
        return;
    if (!freopen("CONOUT$", "w", stream))
        _dup2(_fileno(stdout), descriptor);
    setvbuf(stream, nullptr, _IONBF, 0);
}

void setUpConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        reopenOnConsole(STD_OUTPUT_HANDLE, stdout, 1);
        reopenOnConsole(STD_ERROR_HANDLE, stderr, 2);
        return;
    }
    // Started from the desktop: no console, unless a debugger wants to see the output.
    if (IsDebuggerPresent() && AllocConsole()) {
        reopenOnConsole(STD_OUTPUT_HANDLE, stdout, 1);
        reopenOnConsole(STD_ERROR_HANDLE, stderr, 2);
    }
}

std::wstring programDirectory()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring systemText(DWORD code)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring result = text ? text : L"error " + std::to_wstring(code);
    LocalFree(text);
    while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r' || result.back() == L' '))
        result.pop_back();
    return result;
}

bool isFile(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int failToStart(const std::wstring &what)
{
    std::fwprintf(stderr, L"lumivane: cannot start: %ls\n", what.c_str());
    const std::wstring text = L"Lumivane cannot start.\n\n" + what + L"\n\nReinstall Lumivane to repair it.";
    MessageBoxW(nullptr, text.c_str(), L"lumivane", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
}

int run()
{
    const std::wstring directory = programDirectory();
    const std::wstring dataDirectory = directory + L"\\data";

    const std::vector<std::string> arguments = lumivane::host::entryArguments(GetCommandLineW());
    std::vector<const char *> argumentPointers;
    for (const std::string &argument : arguments)
        argumentPointers.push_back(argument.c_str());

    if (!isFile(dataDirectory + L"\\app.dll"))
        return failToStart(L"The application module is missing: " + dataDirectory + L"\\app.dll");
    for (const wchar_t *library : {kEngineLibrary, kHostLibrary}) {
        if (!isFile(directory + L"\\" + library))
            return failToStart(L"The UI engine is missing: " + directory + L"\\" + library);
    }
    const std::wstring hostPath = directory + L"\\" + kHostLibrary;
    HMODULE host = LoadLibraryExW(hostPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!host)
        return failToStart(L"The UI engine cannot be loaded from " + hostPath + L": " + systemText(GetLastError()));
    const auto hostRun = reinterpret_cast<HostRun>(reinterpret_cast<void *>(GetProcAddress(host, "lumivane_host_run")));
    if (!hostRun)
        return failToStart(L"The UI engine in " + hostPath + L" has no entry lumivane_host_run.");

    // The installer's clean-up before it removes the files: no window, no engine.
    if (arguments.size() == 1 && arguments.front() == "/uninstall") {
        const auto uninstall =
            reinterpret_cast<HostUninstall>(reinterpret_cast<void *>(GetProcAddress(host, "lumivane_host_uninstall")));
        return uninstall ? uninstall() : 1;
    }

    wchar_t error[1024] = {};
    const int exitCode = hostRun(dataDirectory.c_str(), argumentPointers.data(), int(argumentPointers.size()), error,
                                 int(std::size(error)));
    // The host has ended its loop; what it reports is why the window never came.
    if (exitCode != 0 && error[0])
        return failToStart(error);
    return exitCode;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    setUpConsole();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int exitCode = run();
    CoUninitialize();
    // Every change was saved when it was made, so nothing is left to do. Ending here skips the
    // libraries' static destructors, some of which wait at exit for threads the system has
    // already ended (Qt's network and QML loader threads), which would leave a process without a
    // window running forever.
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(exitCode));
    return exitCode;
}
