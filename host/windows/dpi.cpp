/*
 * Finds a monitor's effective DPI, falling back to the system's and then to 96, and derives scale
 * factors from it. The result is never zero, so callers can divide by it.
 */
#include "host/windows/dpi.h"

#include <shellscalingapi.h>

namespace lumivane::host {

UINT monitorDpi(HMONITOR monitor)
{
    UINT x = 0;
    UINT y = 0;
    if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x > 0)
        return x;
    // Without a monitor's own figure, the system's.
    const HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? UINT(dpi) : USER_DEFAULT_SCREEN_DPI;
}

double scaleFactor(HMONITOR monitor)
{
    // The conversion to double keeps the fraction: 144 / 96 gives 1.5, not 1.
    return monitorDpi(monitor) / double(USER_DEFAULT_SCREEN_DPI);
}

double windowScaleFactor(HWND window)
{
    return scaleFactor(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
}

} // namespace lumivane::host
