/*
 * Answers the application's questions about the pointer and the screens over a method channel.
 * Each call asks Qt afresh and keeps nothing, so a screen plugged in or removed shows up in the
 * next answer. Each branch of the handler responds exactly once, with plain maps or a failure
 * code.
 */
#include "host/linux/native_services.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace lumivane::host {
namespace {

QVariantMap point(QPoint p)
{
    return {{QStringLiteral("x"), p.x()}, {QStringLiteral("y"), p.y()}};
}

QVariantMap size(QSize s)
{
    return {{QStringLiteral("width"), s.width()}, {QStringLiteral("height"), s.height()}};
}

// Positions and sizes are logical pixels, as the window is placed in logical pixels.
QVariantMap describe(const QScreen *screen)
{
    // Id and name are both Qt's screen name. The "visible" pair is the available geometry, which
    // leaves out areas the desktop reserves, such as panels.
    return {{QStringLiteral("id"), screen->name()},
            {QStringLiteral("name"), screen->name()},
            {QStringLiteral("position"), point(screen->geometry().topLeft())},
            {QStringLiteral("size"), size(screen->geometry().size())},
            {QStringLiteral("visiblePosition"), point(screen->availableGeometry().topLeft())},
            {QStringLiteral("visibleSize"), size(screen->availableGeometry().size())},
            {QStringLiteral("scaleFactor"), screen->devicePixelRatio()}};
}

} // namespace

void registerDisplayInformation(uiengine::Registrar *registrar)
{
    // The channel object is a temporary that ends with this statement; the handler captures
    // nothing, so it holds no reference to it or to the registrar.
    uiengine::MethodChannel(registrar->messenger(), QString::fromLatin1(uiengine::services::kDisplayInformation))
        .setCallHandler([](const QString &method, const QVariant &, uiengine::MethodChannel::Respond respond) {
            if (method == QLatin1String("getCursorScreenPoint")) {
                respond(uiengine::MethodResult::success(point(QCursor::pos())));
            } else if (method == QLatin1String("getPrimaryDisplay")) {
                const QScreen *primary = QGuiApplication::primaryScreen();
                // Qt returns null here when no screen is connected, and describe() reads the
                // screen without a check.
                respond(primary ? uiengine::MethodResult::success(describe(primary))
                                : uiengine::MethodResult::failure(QStringLiteral("no-display"),
                                                                  QStringLiteral("no display is connected")));
            } else if (method == QLatin1String("getAllDisplays")) {
                // With no screen the list is empty and the call still succeeds, unlike the
                // question for the primary one.
                QVariantList displays;
                for (const QScreen *screen : QGuiApplication::screens())
                    displays << describe(screen);
                respond(uiengine::MethodResult::success(QVariantMap{{QStringLiteral("displays"), displays}}));
            } else {
                respond(uiengine::MethodResult::failure(QStringLiteral("unknown-method"),
                                                        QStringLiteral("unknown method ") + method));
            }
        });
}

} // namespace lumivane::host
