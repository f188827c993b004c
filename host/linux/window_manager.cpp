/*
 * Serves the window manager channel by turning each named call into operations on the registrar's
 * Qt window. The callback looks the window up anew for every call, answers a failure when it is
 * null, and otherwise hands the arguments as a map to one dispatcher, which compares method names
 * in turn and returns the result. No state is kept here between calls: the window holds it, so
 * queries read it back from there. An absent argument reads as zero or false, the default of
 * QVariant's conversions.
 */
#include "host/linux/native_services.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QPointer>
#include <QQuickWindow>

namespace lumivane::host {
namespace {

using uiengine::MethodResult;

// Rounds instead of truncating, so 479.6 by 800.2 becomes 480 by 800; an absent key gives 0 for
// that side.
QSize sizeFrom(const QVariantMap &args)
{
    return {qRound(args.value(QStringLiteral("width")).toDouble()), qRound(args.value(QStringLiteral("height")).toDouble())};
}

// Drops one state bit and keeps the rest, so a window that is both maximized and minimized is
// still maximized after "restore".
void clearState(QWindow *window, Qt::WindowState state)
{
    window->setWindowStates(window->windowStates() & ~state);
}

// One call on the window; answers what the application asked, in logical pixels.
MethodResult handle(QQuickWindow *window, const QString &method, const QVariantMap &args)
{
    if (method == QLatin1String("ensureInitialized") || method == QLatin1String("waitUntilReadyToShow"))
        return MethodResult::success(); // the window exists before the module runs
    if (method == QLatin1String("setTitleBarStyle")) {
        // The arguments are not read: whatever style is asked for, the two hints that would remove
        // or customize the system frame are cleared and the other flags stay.
        window->setFlags((window->flags() & ~(Qt::FramelessWindowHint | Qt::CustomizeWindowHint)) | Qt::Window);
        return MethodResult::success();
    }
    if (method == QLatin1String("isFullScreen"))
        return MethodResult::success(bool(window->windowStates() & Qt::WindowFullScreen));
    if (method == QLatin1String("setFullScreen")) {
        if (args.value(QStringLiteral("isFullScreen")).toBool())
            window->setWindowStates(window->windowStates() | Qt::WindowFullScreen);
        else
            clearState(window, Qt::WindowFullScreen);
        return MethodResult::success();
    }
    if (method == QLatin1String("isMaximized"))
        return MethodResult::success(bool(window->windowStates() & Qt::WindowMaximized));
    if (method == QLatin1String("unmaximize")) {
        clearState(window, Qt::WindowMaximized);
        return MethodResult::success();
    }
    if (method == QLatin1String("isMinimized"))
        return MethodResult::success(bool(window->windowStates() & Qt::WindowMinimized));
    if (method == QLatin1String("restore")) {
        clearState(window, Qt::WindowMinimized);
        return MethodResult::success();
    }
    if (method == QLatin1String("setSize")) {
        // This is the size of the client area; the window manager's frame comes on top of it.
        window->resize(sizeFrom(args));
        return MethodResult::success();
    }
    if (method == QLatin1String("setPosition")) {
        // The position is the outer frame's, as a window manager places windows.
        window->setFramePosition(
            QPoint(qRound(args.value(QStringLiteral("x")).toDouble()), qRound(args.value(QStringLiteral("y")).toDouble())));
        return MethodResult::success();
    }
    if (method == QLatin1String("setMinimumSize")) {
        window->setMinimumSize(sizeFrom(args));
        return MethodResult::success();
    }
    if (method == QLatin1String("setMaximumSize")) {
        window->setMaximumSize(sizeFrom(args));
        return MethodResult::success();
    }
    if (method == QLatin1String("setBackgroundColor")) {
        // Channels run from 0 to 255. An absent alpha reads as 0, which is fully transparent and
        // so takes the branch below.
        const QColor colour(args.value(QStringLiteral("red")).toInt(), args.value(QStringLiteral("green")).toInt(),
                            args.value(QStringLiteral("blue")).toInt(), args.value(QStringLiteral("alpha")).toInt());
        // Once the platform window exists, its surface format is settled, so a later translucent
        // colour is still set but requests no alpha channel. An alpha of 255 leaves the format
        // alone.
        if (colour.alpha() < 255 && !window->handle()) {
            // A see-through background needs an alpha channel, chosen before the window is created.
            QSurfaceFormat format = window->format();
            // format() returns a copy, so the change has no effect until setFormat hands it back.
            format.setAlphaBufferSize(8);
            window->setFormat(format);
        }
        window->setColor(colour);
        return MethodResult::success();
    }
    if (method == QLatin1String("setSkipTaskbar")) {
        const bool skip = args.value(QStringLiteral("isSkipTaskbar")).toBool();
        window->setFlag(Qt::Tool, skip);
        return MethodResult::success();
    }
    if (method == QLatin1String("show")) {
        window->show();
        return MethodResult::success();
    }
    if (method == QLatin1String("focus")) {
        // Activation is only a request that the window manager may decline; success here means
        // that it was asked.
        window->requestActivate();
        return MethodResult::success();
    }
    if (method == QLatin1String("getBounds")) {
        // The client area without its frame, so width and height match what setSize takes.
        const QRect g = window->geometry();
        return MethodResult::success(QVariantMap{{QStringLiteral("x"), g.x()},
                                                 {QStringLiteral("y"), g.y()},
                                                 {QStringLiteral("width"), g.width()},
                                                 {QStringLiteral("height"), g.height()}});
    }
    return MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method);
}

} // namespace

// The handler keeps the raw registrar pointer, so the registrar must live for as long as calls can
// arrive.
void registerWindowManager(uiengine::Registrar *registrar)
{
    uiengine::MethodChannel(registrar->messenger(), QString::fromLatin1(uiengine::services::kWindowManager))
        .setCallHandler([registrar](const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond) {
            QQuickWindow *window = registrar->window();
            // The early return keeps handle, which uses the window without a check of its own,
            // from receiving null; either path responds exactly once.
            if (!window) {
                respond(MethodResult::failure(QStringLiteral("no-window"), QStringLiteral("the window is gone")));
                return;
            }
            respond(handle(window, method, arguments.toMap()));
        });
}

} // namespace lumivane::host
