// Stands in for the tunnel manager's wireguard.exe in the tunnel service tests: a Windows service
// that starts only when run as "/tunnelservice <configuration>" and it can read the configuration,
// and stops when the Service Control Manager tells it to. A tunnel named "broken" gives up after
// reading, as a tunnel whose network adapter cannot be made.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopRequested = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = 3000;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void *, void *)
{
    if (code == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING);
        SetEvent(stopRequested);
    }
    return NO_ERROR;
}

// Reads the whole configuration, as the real tunnel program does before it reports running.
DWORD readConfiguration()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count != 3 || std::wstring(arguments[1]) != L"/tunnelservice") {
        LocalFree(arguments);
        return ERROR_BAD_ARGUMENTS;
    }
    const std::wstring path = arguments[2];
    LocalFree(arguments);
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    char buffer[4096];
    DWORD read = 0;
    const bool ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0;
    CloseHandle(file);
    if (!ok)
        return ERROR_INVALID_DATA;
    const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    return name == L"broken.conf" ? ERROR_GEN_FAILURE : NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t **)
{
    statusHandle = RegisterServiceCtrlHandlerExW(L"", &control, nullptr);
    if (!statusHandle)
        return;
    report(SERVICE_START_PENDING);
    if (const DWORD error = readConfiguration()) {
        report(SERVICE_STOPPED, error);
        return;
    }
    stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_RUNNING);
    WaitForSingleObject(stopRequested, INFINITE);
    report(SERVICE_STOPPED);
}

} // namespace

int wmain()
{
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, &serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
