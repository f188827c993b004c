/*
 * Brings up the main window through a fixed sequence of awaited calls to two host services, one
 * for the window and one for the displays. Both go through a small wrapper that logs a failure and
 * answers with an invalid QVariant, which reads as false or as an empty map, so later steps need
 * no error handling of their own. Window states that would get in the way are left first, then
 * size, position, size limits and look are set, and the window is shown last.
 */
#include "app/shell/window_setup.h"

#include "app/core/debug_log.h"

#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QVariantMap>

namespace lumivane {
namespace {

// Coordinates are read as doubles and rounded, so 1279.6 becomes 1280. A missing key reads as 0.
QRect rectFrom(const QVariantMap &position, const QVariantMap &size)
{
    return QRect(qRound(position.value(QStringLiteral("x")).toDouble()), qRound(position.value(QStringLiteral("y")).toDouble()),
                 qRound(size.value(QStringLiteral("width")).toDouble()), qRound(size.value(QStringLiteral("height")).toDouble()));
}

QVariantMap sizeArgs(QSize size)
{
    return {{QStringLiteral("width"), size.width()}, {QStringLiteral("height"), size.height()}};
}

// Holds the two channels for the length of the set-up. Calls refer to these members while they are
// suspended, so the object must outlive each task it returns.
class WindowCalls
{
public:
    explicit WindowCalls(uiengine::Messenger *messenger)
        : m_window(messenger, QString::fromLatin1(uiengine::services::kWindowManager)),
          m_displays(messenger, QString::fromLatin1(uiengine::services::kDisplayInformation))
    {}

    // `method` is held by reference: await the task in the same expression that builds the name,
    // as the callers here do. `args` is taken by value and moves into the coroutine's frame.
    QCoro::Task<QVariant> window(const QString &method, QVariantMap args = {})
    {
        co_return co_await call(m_window, method, std::move(args));
    }
    QCoro::Task<QVariant> display(const QString &method) { co_return co_await call(m_displays, method, {}); }

private:
    static QCoro::Task<QVariant> call(const uiengine::MethodChannel &channel, const QString &method, QVariantMap args)
    {
        const auto result = co_await channel.invoke(method, args);
        if (!result.ok()) {
            debugLog(
                QStringLiteral("⚠️ Window set-up: %1.%2 failed: %3").arg(channel.name(), method, result.error().message));
            // Callers convert this directly: toBool() gives false and toMap() an empty map, so a
            // failed query skips the step that depends on it.
            co_return QVariant();
        }
        co_return result.value();
    }

    uiengine::MethodChannel m_window;
    uiengine::MethodChannel m_displays;
};

// The visible area of the display under the pointer, else of the primary display.
QCoro::Task<std::optional<QRect>> targetArea(WindowCalls &calls)
{
    const QVariantMap cursor = (co_await calls.display(QStringLiteral("getCursorScreenPoint"))).toMap();
    // After a failed cursor query this is (0, 0), a point that may well lie on a display; hence
    // the test for an empty `cursor` below.
    const QPoint pointer(qRound(cursor.value(QStringLiteral("x")).toDouble()),
                         qRound(cursor.value(QStringLiteral("y")).toDouble()));
    const QVariantList displays =
        (co_await calls.display(QStringLiteral("getAllDisplays"))).toMap().value(QStringLiteral("displays")).toList();
    for (const QVariant &d : displays) {
        const QVariantMap display = d.toMap();
        const QRect bounds =
            rectFrom(display.value(QStringLiteral("position")).toMap(), display.value(QStringLiteral("size")).toMap());
        // The match uses the full bounds, because the pointer may rest on a taskbar outside the
        // visible area, while the result is the visible part. The right and bottom edges are
        // exclusive: a display at x 0 with width 1920 covers 0 to 1919, and x 1920 belongs to a
        // neighbour.
        if (!cursor.isEmpty() && bounds.contains(pointer))
            co_return rectFrom(display.value(QStringLiteral("visiblePosition")).toMap(),
                               display.value(QStringLiteral("visibleSize")).toMap());
    }
    const QVariantMap primary = (co_await calls.display(QStringLiteral("getPrimaryDisplay"))).toMap();
    // With no display known, the caller skips positioning and the window stays where it is.
    if (primary.isEmpty())
        co_return std::nullopt;
    co_return rectFrom(primary.value(QStringLiteral("visiblePosition")).toMap(),
                       primary.value(QStringLiteral("visibleSize")).toMap());
}

} // namespace

QPoint centredPosition(QSize size, QRect area)
{
    // For a 400x800 window in an area at (0, 25) of 1440x875, x is 0 + 1040 / 2 = 520 and y is 25
    // + 75 / 2 = 62, as integer division drops the half.
    const int x = area.x() + (area.width() - size.width()) / 2;
    const int y = area.y() + (area.height() - size.height()) / 2;
    // In an area only 700 high, starting at y 25, the centred y would be 25 - 50 = -25; the larger
    // value, 25, is used instead.
    return {std::max(x, area.x()), std::max(y, area.y())};
}

QCoro::Task<void> prepareMainWindow(uiengine::Messenger *messenger)
{
    // Arguments are built before each co_await: GCC 12 mishandles braced lists inside one.
    const QVariantMap normalTitleBar{{QStringLiteral("titleBarStyle"), QStringLiteral("normal")},
                                     {QStringLiteral("windowButtonVisibility"), true}};
    const QVariantMap leaveFullScreen{{QStringLiteral("isFullScreen"), false}};
    const QVariantMap fixedSize = sizeArgs(kMainWindowSize);
    const QVariantMap transparent{
        {QStringLiteral("red"), 0}, {QStringLiteral("green"), 0}, {QStringLiteral("blue"), 0}, {QStringLiteral("alpha"), 0}};
    const QVariantMap inTaskbar{{QStringLiteral("isSkipTaskbar"), false}};

    WindowCalls calls(messenger);
    co_await calls.window(QStringLiteral("ensureInitialized"));
    co_await calls.window(QStringLiteral("waitUntilReadyToShow"));
    co_await calls.window(QStringLiteral("setTitleBarStyle"), normalTitleBar);
    // Each state is asked for before it is left, and full screen, maximised and minimised are all
    // dealt with before the size is set, since a window in such a state does not take a normal
    // size and place.
    if ((co_await calls.window(QStringLiteral("isFullScreen"))).toBool())
        co_await calls.window(QStringLiteral("setFullScreen"), leaveFullScreen);
    if ((co_await calls.window(QStringLiteral("isMaximized"))).toBool())
        co_await calls.window(QStringLiteral("unmaximize"));
    if ((co_await calls.window(QStringLiteral("isMinimized"))).toBool())
        co_await calls.window(QStringLiteral("restore"));
    co_await calls.window(QStringLiteral("setSize"), fixedSize);
    // The position is worked out from the constant size, not from what the window reports, so it
    // does not depend on setSize having succeeded.
    if (const auto area = co_await targetArea(calls)) {
        const QPoint at = centredPosition(kMainWindowSize, *area);
        const QVariantMap position{{QStringLiteral("x"), at.x()}, {QStringLiteral("y"), at.y()}};
        co_await calls.window(QStringLiteral("setPosition"), position);
    }
    // Equal minimum and maximum leave one permitted size, which makes the window fixed.
    co_await calls.window(QStringLiteral("setMinimumSize"), fixedSize);
    co_await calls.window(QStringLiteral("setMaximumSize"), fixedSize);
    co_await calls.window(QStringLiteral("setBackgroundColor"), transparent);
    co_await calls.window(QStringLiteral("setSkipTaskbar"), inTaskbar);
    // Showing comes after size, place and background, so the window does not visibly jump into
    // place; focus needs a window that is already shown.
    co_await calls.window(QStringLiteral("show"));
    co_await calls.window(QStringLiteral("focus"));
}

} // namespace lumivane
