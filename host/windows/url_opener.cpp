/*
 * Lets the UI engine open links by passing them, fully encoded, to the Windows shell.
 */
#include "host/windows/native_services.h"

#include "uiengine/url_opener.h"

#include <windows.h>
#include <shellapi.h>

namespace lumivane::host {

void registerUrlOpener(uiengine::Registrar *registrar)
{
    uiengine::registerUrlOpenerChannel(registrar, [](const QUrl &url) {
        const std::wstring address = url.toString(QUrl::FullyEncoded).toStdWString();
        // ShellExecuteW returns a number dressed as an instance handle, kept pointer-sized for the
        // comparison.
        const auto result =
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        return result > 32; // anything above 32 means the shell handed the address on
    });
}

} // namespace lumivane::host
