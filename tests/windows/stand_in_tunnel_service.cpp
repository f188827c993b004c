// Stands in for the tunnel manager's wireguard.exe in the tunnel service tests: a Windows service
// that starts only when run as "/tunnelservice <configuration>" with a readable configuration, and
// stops when the Service Control Manager tells it to.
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

bool configurationReadable()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    const bool ok = arguments && count == 3 && std::wstring(arguments[1]) == L"/tunnelservice" &&
                    GetFileAttributesW(arguments[2]) != INVALID_FILE_ATTRIBUTES;
    LocalFree(arguments);
    return ok;
}

void WINAPI serviceMain(DWORD, wchar_t **)
{
    statusHandle = RegisterServiceCtrlHandlerExW(L"", &control, nullptr);
    if (!statusHandle)
        return;
    report(SERVICE_START_PENDING);
    if (!configurationReadable()) {
        report(SERVICE_STOPPED, ERROR_BAD_ARGUMENTS);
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
