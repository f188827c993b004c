// The floor the client's start-up is measured against: what Qt itself costs to show what the
// splash shows. A minimal Qt Quick window with a gradient, one SVG picture and two lines in the two
// web fonts (or, with --bare, a plain white window), written the way a small Qt Quick program
// would be. Prints "lumivane-mark <ns> first frame" on standard error when its first frame is
// drawn (and "main" as it starts), in the client's own format, and then stays up until it is ended.
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQuickView>

#include <chrono>
#include <cstdio>

namespace {

void mark(const char *what)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "lumivane-mark %lld %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), what);
}

} // namespace

int main(int argc, char **argv)
{
    mark("main");
    QGuiApplication app(argc, argv);
    const bool bare = app.arguments().contains(QStringLiteral("--bare"));
    QQuickView view;
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view,
        [] { mark("first frame"); },
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
    if (bare) {
        view.setSource(QUrl(QStringLiteral("data:text/plain,import QtQuick%0ARectangle { color: \"white\" }")));
    } else {
        QFontDatabase::addApplicationFont(QStringLiteral(":/floor/poppins-latin-400-normal.woff2"));
        QFontDatabase::addApplicationFont(QStringLiteral(":/floor/days-one-latin-400-normal.woff2"));
        view.setSource(QUrl(QStringLiteral("qrc:/floor/splash_floor.qml")));
    }
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(400, 800);
    view.show();
    return app.exec();
}
