#pragma once

#include <windows.h>

namespace lumivane::host {

// The DPI of a monitor (96 when it cannot be had) and its factor against 96.
UINT monitorDpi(HMONITOR monitor);
double scaleFactor(HMONITOR monitor);
// The factor of the monitor that holds most of the window.
double windowScaleFactor(HWND window);

} // namespace lumivane::host
