// One cold start, measured from inside: prints when the first frame was rendered and when the
// first frame showing the splash was, as CLOCK_MONOTONIC nanoseconds, then the resident memory
// after `--linger` seconds. With --bare it shows a plain Qt Quick window instead of the client.
#include "host/linux/host_window.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A line such as "VmRSS:   81920 kB" loses its six-character label and the padding, and the first
// word left is 81920.
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication::setApplicationName(QStringLiteral("lumivane"));
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool bare = args.contains(QStringLiteral("--bare"));
    const int lingerIndex = args.indexOf(QStringLiteral("--linger"));
    // Index 0 is the program itself and -1 means the option is absent. With no number after the
    // option, value() gives an empty string, which converts to 0.
    const int lingerSeconds = lingerIndex > 0 ? args.value(lingerIndex + 1).toInt() : 0;

    // One of these two owns the window and the plain pointer borrows it. Declared after the
    // application object, they are destroyed before it.
    std::unique_ptr<lumivane::host::HostWindow> host;
    std::unique_ptr<QQuickView> plain;
    QQuickWindow *window = nullptr;
    if (bare) {
        plain = std::make_unique<QQuickView>();
        plain->setResizeMode(QQuickView::SizeRootObjectToView);
        // %0A decodes to the line break that ends the import statement.
        plain->setSource(QUrl(QStringLiteral("data:text/plain,import QtQuick%0ARectangle { color: \"white\" }")));
        plain->resize(400, 800);
        plain->show();
        window = plain.get();
    } else {
        host = std::make_unique<lumivane::host::HostWindow>(uiengine::Project{args.value(1), {}});
        if (!host->create(QStringLiteral("lumivane"), {10, 10}, {480, 800})) {
            std::fprintf(stderr, "%s\n", qPrintable(host->error()));
            return 1;
        }
        window = host->window();
    }

    bool firstFrameSeen = false;
    // The signal can come from a render thread. With the window as context, the lambda runs on the
    // window's own thread, where the item tree may be read.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        auto *view = qobject_cast<QQuickView *>(window);
        // The root object is null until a scene has loaded. Bare mode skips the search, so its
        // first frame yields both stamps.
        const bool content =
            bare || (view->rootObject() && view->rootObject()->findChild<QQuickItem *>(QStringLiteral("onboardingScreen")));
        if (!firstFrameSeen) {
            firstFrameSeen = true;
            std::printf("first-frame %lld\n", monotonicNs());
        }
        if (content) {
            std::printf("content-frame %lld\n", monotonicNs());
            std::fflush(stdout);
            // Later frames must neither print again nor start a second timer.
            QObject::disconnect(window, &QQuickWindow::frameSwapped, window, nullptr);
            // The linger counts from the content frame, not from process start, and its end quits
            // the program.
            QTimer::singleShot(lingerSeconds * 1000, &app, [&app] {
                std::printf("rss-kib %ld\n", residentKiB());
                app.quit();
            });
        }
    });
    return app.exec();
}
