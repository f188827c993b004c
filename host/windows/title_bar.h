#pragma once

#include <windows.h>

namespace lumivane::host {

// DWMWA_USE_IMMERSIVE_DARK_MODE, which older SDK headers do not name.
inline constexpr DWORD kImmersiveDarkModeAttribute = 20;

using SetWindowAttribute = HRESULT(WINAPI *)(HWND window, DWORD attribute, LPCVOID value, DWORD size);

// Makes the title bar dark when the user's apps use the dark theme ("AppsUseLightTheme" is 0) and
// light otherwise; leaves it as it is when the setting cannot be read.
void applyTitleBarTheme(HWND window);

// Tests see what would be set through their own call; nullptr brings back the desktop window
// manager's.
void setWindowAttributeForTesting(SetWindowAttribute set);

} // namespace lumivane::host
