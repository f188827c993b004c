// Started by the tests through the shell: writes whether it runs elevated ("elevated" or
// "limited") and the program that started it ("elevated explorer.exe") to elevation_probe.txt
// beside itself, since what starts it passes no arguments.
#include <windows.h>
#include <tlhelp32.h>

#include <string>

int wmain()
{
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                          GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated;
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
    path = path.substr(0, path.find_last_of(L"\\/")) + L"\\elevation_probe.txt";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    // The parent's program name.
    std::string parent = "unknown";
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parentId = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            parentId = entry.th32ParentProcessID;
    }
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parentId; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == parentId) {
            parent.clear();
            for (const wchar_t *c = entry.szExeFile; *c; ++c)
                parent += char(*c < 128 ? *c : '?');
        }
    }
    CloseHandle(snapshot);
    const std::string line = std::string(elevated ? "elevated " : "limited ") + parent;
    const char *text = line.c_str();
    DWORD written = 0;
    WriteFile(file, text, DWORD(strlen(text)), &written, nullptr);
    CloseHandle(file);
    return 0;
}
