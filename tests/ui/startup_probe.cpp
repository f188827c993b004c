// Runs the real host window with the real application module in this process, waits until the
// start-up has settled, and prints what the window ended as (one JSON object). One start-up per
// process: the module keeps its singletons for the life of the process, as it does in the client.
#include "host/linux/host_window.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication::setApplicationName(QStringLiteral("lumivane"));
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fputs("usage: startup_probe <data-dir> [--maximized|--minimized|--fullscreen]\n", stderr);
        return 2;
    }
    lumivane::host::HostWindow host({args[1], {}});
    if (!host.create(QStringLiteral("lumivane"), {10, 10}, {480, 800})) {
        std::fprintf(stderr, "%s\n", qPrintable(host.error()));
        return 1;
    }
    QQuickWindow *window = host.window();
    // The module's window calls are queued, so a state set now is what they find.
    if (args.contains(QStringLiteral("--maximized")))
        window->showMaximized();
    else if (args.contains(QStringLiteral("--minimized")))
        window->showMinimized();
    else if (args.contains(QStringLiteral("--fullscreen")))
        window->showFullScreen();

    auto onboarding = [window]() -> QQuickItem * {
        auto *view = qobject_cast<QQuickView *>(window);
        return view && view->rootObject() ? view->rootObject()->findChild<QQuickItem *>(QStringLiteral("onboardingScreen"))
                                          : nullptr;
    };
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.start(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool settled = window->isVisible() && window->maximumSize() == QSize(400, 800) && onboarding();
        if (!settled && clock.elapsed() < 10000)
            return;
        poll.stop();
        const QRect area = window->screen()->availableGeometry();
        const QJsonObject report{
            {"settled", settled},
            {"visible", window->isVisible()},
            {"title", window->title()},
            {"x", window->framePosition().x()},
            {"y", window->framePosition().y()},
            {"width", window->width()},
            {"height", window->height()},
            {"minWidth", window->minimumWidth()},
            {"minHeight", window->minimumHeight()},
            {"maxWidth", window->maximumWidth()},
            {"maxHeight", window->maximumHeight()},
            {"states", int(window->windowStates())},
            {"transparent", window->color().alpha() == 0},
            {"areaX", area.x()},
            {"areaY", area.y()},
            {"areaWidth", area.width()},
            {"areaHeight", area.height()},
            {"onboarding", onboarding() != nullptr},
        };
        std::puts(QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
        app.quit();
    });
    return app.exec();
}
