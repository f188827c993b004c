/*
 * Opens an address or file for the user without passing on administrator rights. openForUser asks
 * isElevated first: an ordinary process calls ShellExecuteW itself, while an elevated one has the
 * running desktop shell make the call through COM, so that the target starts with the shell's
 * rights. When that route fails the target stays unopened, because a direct call would start it
 * elevated.
 */
#include "host/windows/desktop_shell.h"

#include "app/platform/com_pointer_windows.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <cstdio>

namespace lumivane::host {

bool isElevated()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // TokenIsElevated is read only after a successful query; a failed one yields false, which
    // sends openForUser down the direct route.
    const bool elevated =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

bool openThroughDesktopShell(const std::wstring &target)
{
    // S_FALSE, meaning COM was already initialised on this thread, counts as success and needs its
    // own CoUninitialize. A failure, such as a different threading model, must not be balanced,
    // hence the test at the end.
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool opened = false;
    {
        // The desktop's folder view, its automation object, and from that the shell that owns it.
        ComPointer<IShellWindows> windows;
        ComPointer<IDispatch> desktop;
        ComPointer<IServiceProvider> services;
        ComPointer<IShellBrowser> browser;
        ComPointer<IShellView> view;
        ComPointer<IDispatch> background;
        ComPointer<IShellFolderViewDual> folderView;
        ComPointer<IDispatch> application;
        ComPointer<IShellDispatch2> shell;
        // Zeroed, this is VT_EMPTY, which stands for an argument left out, both in the window
        // search and in ShellExecute.
        VARIANT none{};
        long window = 0;
        // Each step needs the pointer from the one before, so the chain stops at the first
        // failure. FindWindowSW is compared with S_OK because it answers S_FALSE, which SUCCEEDED
        // would accept, when there is no desktop window.
        if (SUCCEEDED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.outAny())) &&
            windows->FindWindowSW(&none, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH,
                                  desktop.out()) == S_OK &&
            desktop.p && SUCCEEDED(desktop->QueryInterface(IID_IServiceProvider, services.outAny())) &&
            SUCCEEDED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.outAny())) &&
            SUCCEEDED(browser->QueryActiveShellView(view.out())) &&
            SUCCEEDED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.outAny())) &&
            SUCCEEDED(background->QueryInterface(IID_IShellFolderViewDual, folderView.outAny())) &&
            SUCCEEDED(folderView->get_Application(application.out())) &&
            SUCCEEDED(application->QueryInterface(IID_IShellDispatch2, shell.outAny()))) {
            BSTR file = SysAllocString(target.c_str());
            VARIANT show{};
            show.vt = VT_I4;
            show.lVal = SW_SHOWNORMAL;
            opened = SUCCEEDED(shell->ShellExecute(file, none, none, none, show));
            SysFreeString(file);
        }
    }
    if (SUCCEEDED(initialised))
        CoUninitialize();
    return opened;
}

bool openForUser(const std::wstring &target)
{
    if (!isElevated()) {
        const auto result =
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        return result > 32; // anything above 32 means the shell handed the address on
    }
    if (openThroughDesktopShell(target))
        return true;
    std::fputs("lumivane: no desktop shell to open the address without administrator rights; it was not opened\n", stderr);
    return false;
}

} // namespace lumivane::host
