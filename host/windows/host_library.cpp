// lumivane_host.dll: what lumivane.exe loads and runs once it knows the files are there.
#include "host/windows/host_entry.h"
#include "host/windows/uninstall.h"

#include <cwchar>

// main.cpp finds this export by name and casts it to its HostRun type unchecked, so both
// signatures must change together.
extern "C" __declspec(dllexport) int lumivane_host_run(const wchar_t *dataDirectory, const char *const *arguments,
                                                       int count, wchar_t *error, int errorSize)
{
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(arguments[i] ? arguments[i] : "");
    std::wstring why;
    const int exitCode = lumivane::host::runHost(dataDirectory, list, &why);
    // An empty reason leaves an empty string, which main.cpp does not show.
    if (error && errorSize > 0)
        std::swprintf(error, size_t(errorSize), L"%ls", why.c_str());
    return exitCode;
}

// The result becomes the exit code of "/uninstall".
extern "C" __declspec(dllexport) int lumivane_host_uninstall()
{
    return lumivane::host::removeWhatTheClientMade();
}
