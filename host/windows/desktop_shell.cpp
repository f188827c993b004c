#include "host/windows/desktop_shell.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <cstdio>

namespace lumivane::host {
namespace {

template<typename T>
struct Com
{
    T *p = nullptr;
    Com() = default;
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    ~Com()
    {
        if (p)
            p->Release();
    }
    void **out() { return reinterpret_cast<void **>(&p); }
    T *operator->() const { return p; }
};

} // namespace

bool isElevated()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

bool openThroughDesktopShell(const std::wstring &target)
{
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool opened = false;
    {
        // The desktop's folder view, its automation object, and from that the shell that owns it.
        Com<IShellWindows> windows;
        Com<IDispatch> desktop;
        Com<IServiceProvider> services;
        Com<IShellBrowser> browser;
        Com<IShellView> view;
        Com<IDispatch> background;
        Com<IShellFolderViewDual> folderView;
        Com<IDispatch> application;
        Com<IShellDispatch2> shell;
        VARIANT none{};
        long window = 0;
        if (SUCCEEDED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.out())) &&
            windows->FindWindowSW(&none, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH,
                                  reinterpret_cast<IDispatch **>(desktop.out())) == S_OK &&
            desktop.p && SUCCEEDED(desktop->QueryInterface(IID_IServiceProvider, services.out())) &&
            SUCCEEDED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.out())) &&
            SUCCEEDED(browser->QueryActiveShellView(reinterpret_cast<IShellView **>(view.out()))) &&
            SUCCEEDED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out())) &&
            SUCCEEDED(background->QueryInterface(IID_IShellFolderViewDual, folderView.out())) &&
            SUCCEEDED(folderView->get_Application(reinterpret_cast<IDispatch **>(application.out()))) &&
            SUCCEEDED(application->QueryInterface(IID_IShellDispatch2, shell.out()))) {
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
