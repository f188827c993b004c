#pragma once

#include <windows.h>

#include <string>

namespace lumivane::host {

// A top-level Win32 window with one child window that fills its client area. Origins and sizes
// given to it are logical (96-DPI) pixels, scaled by the DPI of the monitor the window is on.
class Win32Window
{
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates the window, hidden. False when it cannot be created or `onCreate` refuses.
    bool create(const std::wstring &title, POINT origin, SIZE size);
    // Shows the window in its normal state; true when it was visible before.
    bool show();
    void setQuitOnClose(bool quit) { m_quitOnClose = quit; }
    void setChildContent(HWND content);
    RECT clientArea() const;
    void destroy();

    HWND handle() const { return m_window; }
    HWND childContent() const { return m_child; }

    // The outer size the user may give the window, in logical pixels; zero is no limit.
    void setMinimumSize(SIZE size) { m_minimumSize = size; }
    void setMaximumSize(SIZE size) { m_maximumSize = size; }

    // The name of the window class all these windows share.
    static const wchar_t *className();

protected:
    virtual LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool onCreate() { return true; }
    virtual void onDestroy() {}

private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND m_window = nullptr;
    HWND m_child = nullptr;
    bool m_quitOnClose = false;
    SIZE m_minimumSize{0, 0};
    SIZE m_maximumSize{0, 0};
};

} // namespace lumivane::host
