/*
 * Answers window calls that arrive on a method channel, such as sizing, moving and showing. The
 * registered handler refuses calls once the window is gone and otherwise passes them to `handle`,
 * which matches the method's name and acts on the native window or on `Win32Window`. Callers speak
 * logical pixels and Win32 physical ones, so sizes and positions are multiplied by the window's
 * scale on the way in and divided by it on the way out.
 */
#include "host/windows/dpi.h"
#include "host/windows/native_services.h"
#include "host/windows/win32_window.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QQuickWindow>
#include <QVariantMap>

namespace lumivane::host {
namespace {

using uiengine::MethodResult;

// A missing or non-numeric value turns into 0, which as a minimum or maximum means no limit.
SIZE sizeFrom(const QVariantMap &args)
{
    return {LONG(qRound(args.value(QStringLiteral("width")).toDouble())),
            LONG(qRound(args.value(QStringLiteral("height")).toDouble()))};
}

// One call on the top-level window. Sizes and positions are of the outer frame, in logical pixels
// of the window's monitor.
MethodResult handle(Win32Window *host, QQuickWindow *view, const QString &method, const QVariantMap &args)
{
    const HWND window = host->handle();
    const double scale = windowScaleFactor(window);
    if (method == QLatin1String("ensureInitialized") || method == QLatin1String("waitUntilReadyToShow"))
        return MethodResult::success(); // the window exists before the module runs
    if (method == QLatin1String("setTitleBarStyle")) {
        // The normal title bar with its buttons.
        const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
        SetWindowLongPtrW(window, GWL_STYLE, style | WS_OVERLAPPEDWINDOW);
        // Windows keeps frame data cached, so a style change shows only after SWP_FRAMECHANGED;
        // the other flags leave place, size and order alone.
        SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        return MethodResult::success();
    }
    if (method == QLatin1String("isFullScreen") || method == QLatin1String("setFullScreen"))
        return MethodResult::success(false); // this window never goes full screen
    if (method == QLatin1String("isMaximized"))
        return MethodResult::success(bool(IsZoomed(window)));
    if (method == QLatin1String("unmaximize")) {
        // Without this check a minimised window would be brought back by SW_RESTORE, which undoes
        // either state.
        if (IsZoomed(window))
            ShowWindow(window, SW_RESTORE);
        return MethodResult::success();
    }
    if (method == QLatin1String("isMinimized"))
        return MethodResult::success(bool(IsIconic(window)));
    if (method == QLatin1String("restore")) {
        // Likewise, a window that is maximised rather than minimised must stay so.
        if (IsIconic(window))
            ShowWindow(window, SW_RESTORE);
        return MethodResult::success();
    }
    if (method == QLatin1String("setSize")) {
        const SIZE size = sizeFrom(args);
        // At a scale of 1.25, 800 by 600 becomes 1000 by 750 physical pixels.
        SetWindowPos(window, nullptr, 0, 0, int(size.cx * scale), int(size.cy * scale),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return MethodResult::success();
    }
    if (method == QLatin1String("setPosition")) {
        const int x = qRound(args.value(QStringLiteral("x")).toDouble() * scale);
        const int y = qRound(args.value(QStringLiteral("y")).toDouble() * scale);
        SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return MethodResult::success();
    }
    if (method == QLatin1String("setMinimumSize")) {
        // Kept in logical pixels; `Win32Window` scales them at each WM_GETMINMAXINFO, so they
        // follow a change of DPI.
        host->setMinimumSize(sizeFrom(args));
        return MethodResult::success();
    }
    if (method == QLatin1String("setMaximumSize")) {
        host->setMaximumSize(sizeFrom(args));
        return MethodResult::success();
    }
    if (method == QLatin1String("setBackgroundColor")) {
        // A child window cannot show through to the desktop; an opaque colour is taken as it is.
        const QColor colour(args.value(QStringLiteral("red")).toInt(), args.value(QStringLiteral("green")).toInt(),
                            args.value(QStringLiteral("blue")).toInt(), args.value(QStringLiteral("alpha")).toInt());
        // The view may be null. A missing alpha reads as 0, so such a colour is ignored while the
        // call still succeeds.
        if (view && colour.alpha() == 255)
            view->setColor(colour);
        return MethodResult::success();
    }
    if (method == QLatin1String("setSkipTaskbar")) {
        const bool skip = args.value(QStringLiteral("isSkipTaskbar")).toBool();
        const LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
        // A tool window has no taskbar button, but WS_EX_APPWINDOW would force one, so that style
        // is cleared. Turning the skip off takes away the tool style alone.
        SetWindowLongPtrW(window, GWL_EXSTYLE, skip ? (style | WS_EX_TOOLWINDOW) & ~WS_EX_APPWINDOW : style & ~WS_EX_TOOLWINDOW);
        return MethodResult::success();
    }
    if (method == QLatin1String("show")) {
        host->show();
        return MethodResult::success();
    }
    if (method == QLatin1String("focus")) {
        SetForegroundWindow(window);
        if (host->childContent())
            SetFocus(host->childContent());
        return MethodResult::success();
    }
    if (method == QLatin1String("getBounds")) {
        RECT r{};
        // The reverse of `setSize` and `setPosition`: 1000 physical pixels at 1.25 are reported as
        // 800, with fractions kept.
        GetWindowRect(window, &r);
        return MethodResult::success(QVariantMap{{QStringLiteral("x"), r.left / scale},
                                                 {QStringLiteral("y"), r.top / scale},
                                                 {QStringLiteral("width"), (r.right - r.left) / scale},
                                                 {QStringLiteral("height"), (r.bottom - r.top) / scale}});
    }
    return MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method);
}

} // namespace

void registerWindowManager(uiengine::Registrar *registrar, Win32Window *window)
{
    uiengine::MethodChannel(registrar->messenger(), QString::fromLatin1(uiengine::services::kWindowManager))
        .setCallHandler([registrar, window](const QString &method, const QVariant &arguments,
                                            uiengine::MethodChannel::Respond respond) {
            // Checked on each call, because the channel can outlive the native window. Both
            // pointers are captured bare, so the objects themselves must last as long as the
            // handler.
            if (!window->handle()) {
                respond(MethodResult::failure(QStringLiteral("no-window"), QStringLiteral("the window is gone")));
                return;
            }
            respond(handle(window, registrar->window(), method, arguments.toMap()));
        });
}

} // namespace lumivane::host
