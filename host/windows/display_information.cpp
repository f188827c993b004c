/*
 * Answers cursor and monitor queries over a channel, dividing Windows' pixel coordinates by the
 * scale of the monitor concerned. Each call asks the system afresh, so a changed layout or scale
 * shows in the next answer. One function describes a monitor both for the primary query and for
 * the full list, which an enumeration callback fills through a pointer to the handler's local
 * list. Because each monitor is divided by its own factor, logical positions on monitors with
 * different scales do not form one continuous plane.
 */
#include "host/windows/dpi.h"
#include "host/windows/native_services.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QVariantMap>

namespace lumivane::host {
namespace {

using uiengine::MethodResult;

QVariantMap point(double x, double y)
{
    return {{QStringLiteral("x"), x}, {QStringLiteral("y"), y}};
}

QVariantMap size(double width, double height)
{
    return {{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
}

// Positions and sizes in logical pixels of the monitor itself, as the window is placed in them.
QVariantMap describe(HMONITOR monitor)
{
    MONITORINFOEXW info{};
    // The size tells GetMonitorInfoW that this is the extended structure, the one with room for
    // the device name.
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    // At 144 DPI the factor is 1.5, so a monitor spanning 1920 to 4480 is reported at x 1280 with
    // a width of about 1706.67; nothing is rounded.
    const double scale = scaleFactor(monitor);
    const RECT &all = info.rcMonitor;
    const RECT &work = info.rcWork;
    const QString name = QString::fromWCharArray(info.szDevice);
    return {{QStringLiteral("id"), name},
            {QStringLiteral("name"), name},
            {QStringLiteral("position"), point(all.left / scale, all.top / scale)},
            {QStringLiteral("size"), size((all.right - all.left) / scale, (all.bottom - all.top) / scale)},
            {QStringLiteral("visiblePosition"), point(work.left / scale, work.top / scale)},
            {QStringLiteral("visibleSize"), size((work.right - work.left) / scale, (work.bottom - work.top) / scale)},
            {QStringLiteral("scaleFactor"), scale}};
}

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM list)
{
    reinterpret_cast<QVariantList *>(list)->append(describe(monitor));
    // TRUE continues the enumeration; FALSE would end the list at this monitor.
    return TRUE;
}

} // namespace

void registerDisplayInformation(uiengine::Registrar *registrar)
{
    uiengine::MethodChannel(registrar->messenger(), QString::fromLatin1(uiengine::services::kDisplayInformation))
        .setCallHandler([](const QString &method, const QVariant &, uiengine::MethodChannel::Respond respond) {
            if (method == QLatin1String("getCursorScreenPoint")) {
                POINT cursor{};
                GetCursorPos(&cursor);
                const double scale = scaleFactor(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST));
                respond(MethodResult::success(point(cursor.x / scale, cursor.y / scale)));
            } else if (method == QLatin1String("getPrimaryDisplay")) {
                // The primary monitor's top-left corner is the origin of the virtual screen, so
                // the point (0, 0) finds it.
                respond(MethodResult::success(describe(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY))));
            } else if (method == QLatin1String("getAllDisplays")) {
                QVariantList displays;
                // The enumeration finishes before this call returns, so the pointer to the local
                // list stays valid throughout.
                EnumDisplayMonitors(nullptr, nullptr, &collect, reinterpret_cast<LPARAM>(&displays));
                respond(MethodResult::success(QVariantMap{{QStringLiteral("displays"), displays}}));
            } else {
                respond(MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method));
            }
        });
}

} // namespace lumivane::host
