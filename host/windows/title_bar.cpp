/*
 * Copies the user's light or dark choice for apps from the registry to a window's title bar,
 * through the desktop window manager or a setter put in its place.
 */
#include "host/windows/title_bar.h"

#include <dwmapi.h>

namespace lumivane::host {

namespace {

SetWindowAttribute testingSetter = nullptr;

} // namespace

void setWindowAttributeForTesting(SetWindowAttribute set)
{
    testingSetter = set;
}

void applyTitleBarTheme(HWND window)
{
    DWORD light = 1;
    // Goes in as the buffer's room in bytes.
    DWORD size = sizeof light;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
        return;
    const BOOL dark = light == 0 ? TRUE : FALSE;
    (testingSetter ? testingSetter : &DwmSetWindowAttribute)(window, kImmersiveDarkModeAttribute, &dark, sizeof dark);
}

} // namespace lumivane::host
