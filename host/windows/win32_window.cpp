/*
 * Wraps a native window in an object that derived classes extend through `onCreate`,
 * `handleMessage` and `onDestroy`. `create` passes the object to the system, WM_NCCREATE stores it
 * with the window, and from then on `windowProcedure` sends messages to that object until
 * WM_DESTROY cuts the link. The child content is refitted when the window changes size and gets
 * the focus when it is activated. The objects share one window class, and two process-wide
 * variables track when to register and unregister it.
 */
#include "host/windows/win32_window.h"

#include "host/windows/dpi.h"
#include "host/windows/title_bar.h"

namespace lumivane::host {
namespace {

constexpr int kIconResource = 101;

// Shared by every window of the process: the class is registered with the first window and
// unregistered when the last one is gone.
int liveWindows = 0;
bool classRegistered = false;

// Lets the title bar and frame follow the DPI, where the system offers it.
void enableNonClientDpiScaling(HWND window)
{
    HMODULE user32 = LoadLibraryW(L"User32.dll");
    if (!user32)
        return;
    using Enable = BOOL(WINAPI *)(HWND);
    // Looked up by name at run time, so the program still starts on systems whose User32 lacks it;
    // there the step is skipped.
    if (auto enable = reinterpret_cast<Enable>(reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling"))))
        enable(window);
    FreeLibrary(user32);
}

} // namespace

const wchar_t *Win32Window::className()
{
    return L"LumivaneHostWindow";
}

Win32Window::Win32Window()
{
    ++liveWindows;
}

Win32Window::~Win32Window()
{
    // Counted down first, so that `destroy` sees zero for the last object and unregisters the
    // class. A derived class's `onDestroy` no longer runs from here, as its part is already gone.
    --liveWindows;
    destroy();
}

bool Win32Window::create(const std::wstring &title, POINT origin, SIZE size)
{
    // A second `create` replaces the first window.
    destroy();
    if (!classRegistered) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &Win32Window::windowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResource));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = className();
        // A class whose unregistering had to wait for its last window is still there.
        if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return false;
        classRegistered = true;
    }

    const HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST);
    const double scale = scaleFactor(monitor);
    // `this` comes back in WM_NCCREATE, so `m_window` is set before this call returns. At a scale
    // of 1.5 an origin of 100, 100 becomes 150, 150.
    const HWND window = CreateWindowExW(0, className(), title.c_str(), WS_OVERLAPPEDWINDOW, int(origin.x * scale),
                                        int(origin.y * scale), int(size.cx * scale), int(size.cy * scale), nullptr,
                                        nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    applyTitleBarTheme(window);
    return onCreate();
}

bool Win32Window::show()
{
    return ShowWindow(m_window, SW_SHOWNORMAL) != 0;
}

void Win32Window::setChildContent(HWND content)
{
    m_child = content;
    SetParent(content, m_window);
    const RECT frame = clientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(content);
}

RECT Win32Window::clientArea() const
{
    RECT frame{};
    GetClientRect(m_window, &frame);
    return frame;
}

void Win32Window::destroy()
{
    // Runs on every call, with or without a window, so overrides must bear being repeated.
    onDestroy();
    if (m_window) {
        const HWND window = m_window;
        // Cleared before DestroyWindow, which sends WM_DESTROY and so calls `destroy` again: the
        // nested call must find no window to destroy.
        m_window = nullptr;
        DestroyWindow(window);
    }
    // Unregistering fails while a window of the class still exists, as in the nested call; the
    // flag then stays set and a later call tries again.
    if (liveWindows == 0 && classRegistered && UnregisterClassW(className(), GetModuleHandleW(nullptr)))
        classRegistered = false;
}

LRESULT CALLBACK Win32Window::windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        auto *self = static_cast<Win32Window *>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enableNonClientDpiScaling(window);
        self->m_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    // Messages that arrive before WM_NCCREATE or after WM_DESTROY find no object and get the
    // system's default handling.
    if (auto *self = reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        return self->handleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // The window is going whatever happens next: no message may reach this object any more.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        m_window = nullptr;
        destroy();
        if (m_quitOnClose)
            PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        if (m_child) {
            const RECT frame = clientArea();
            MoveWindow(m_child, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (m_child)
            SetFocus(m_child);
        return 0;
    case WM_DPICHANGED: {
        // The system suggests a frame for the new DPI; a change of size brings WM_SIZE, which
        // refits the child.
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_GETMINMAXINFO: {
        auto *limits = reinterpret_cast<MINMAXINFO *>(lparam);
        const double scale = windowScaleFactor(window);
        // A limit holds only when both sides are above zero. 400 by 300 at a scale of 1.5 makes
        // 600 by 450 physical pixels.
        if (m_minimumSize.cx > 0 && m_minimumSize.cy > 0)
            limits->ptMinTrackSize = {LONG(m_minimumSize.cx * scale), LONG(m_minimumSize.cy * scale)};
        if (m_maximumSize.cx > 0 && m_maximumSize.cy > 0)
            limits->ptMaxTrackSize = {LONG(m_maximumSize.cx * scale), LONG(m_maximumSize.cy * scale)};
        return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        applyTitleBarTheme(window);
        return 0;
    case WM_SETTINGCHANGE:
        // Switching the apps' theme announces "ImmersiveColorSet".
        if (lparam && lstrcmpW(reinterpret_cast<const wchar_t *>(lparam), L"ImmersiveColorSet") == 0)
            applyTitleBarTheme(window);
        return DefWindowProcW(window, message, wparam, lparam);
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace lumivane::host
