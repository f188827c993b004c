#include "host/linux/host_window.h"

#include "host/linux/native_services.h"
#include "uiengine/startup_marks.h"

#include <QQuickWindow>
#include <QStringDecoder>
#include <QTimer>

#include <cstdio>

namespace lumivane::host {
namespace {

// The application normally shows the window itself within a few hundred milliseconds; if it
// never does, the user still gets a window rather than a process with nothing on screen.
constexpr int kShowAnywayAfterMs = 5000;

} // namespace

HostWindow::HostWindow(uiengine::Project project) : m_project(std::move(project)) {}

HostWindow::~HostWindow()
{
    m_view.reset(); // the scene first, then the engine it belongs to
    m_engine.reset();
}

bool HostWindow::create(const QString &title, QPoint origin, QSize size)
{
    m_view.reset();
    m_engine = uiengine::Engine::create(m_project, &m_error);
    if (!m_engine)
        return false;
    uiengine::startupMark("engine made");
    m_view = uiengine::ViewController::create(m_engine.get(), size.width(), size.height(), &m_error);
    if (!m_view) {
        m_engine.reset();
        return false;
    }
    QQuickWindow *window = m_view->window();
    window->setTitle(title);
    window->setPosition(origin);
    registerNativeServices();
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] { uiengine::startupMark("first frame"); },
                     static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));

    // A Qt window renders nothing while it is unmapped, so the first frame follows the show that
    // the application's start-up asks for; this makes sure the window is in its normal state then.
    m_view->onNextFrame([window] {
        if (window->windowStates() & Qt::WindowMinimized)
            window->showNormal();
    });
    m_view->forceRedraw();
    QTimer::singleShot(kShowAnywayAfterMs, window, [window] {
        if (!window->isVisible()) {
            std::fputs("lumivane: the application did not show its window in time; showing it\n", stderr);
            window->showNormal();
        }
    });
    return true;
}

void HostWindow::registerNativeServices()
{
    registerDisplayInformation(m_engine->registrarFor(QStringLiteral("display_information")));
    registerUrlOpener(m_engine->registrarFor(QStringLiteral("url_opener")));
    registerWindowManager(m_engine->registrarFor(QStringLiteral("window_manager")));
    registerTray(m_engine->registrarFor(QStringLiteral("tray")));
#ifdef LUMIVANE_WITH_TUNNEL_SERVICE
    registerWireguardTunnel(m_engine->registrarFor(QStringLiteral("wireguard_tunnel")));
#endif
}

void bringToFront(QWindow *window)
{
    if (!window)
        return;
    if (window->windowStates() & Qt::WindowMinimized)
        window->showNormal();
    else
        window->show();
    window->raise();
    window->requestActivate();
}

QStringList entryArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = argv[i] ? utf8.decode(QByteArrayView(argv[i])) : QString();
        arguments << (utf8.hasError() ? QString() : text);
    }
    return arguments;
}

} // namespace lumivane::host
