#include "host/windows/host_window.h"

#include "host/windows/native_services.h"

#include <QFont>
#include <QGuiApplication>
#include <QQuickView>
#include <QTimer>
#include <QWindow>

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
    onDestroy();
    destroy();
}

bool HostWindow::onCreate()
{
    if (!Win32Window::onCreate())
        return false;
    const RECT frame = clientArea();
    m_engine = uiengine::Engine::create(m_project, &m_error);
    if (!m_engine)
        return false;

    // The view becomes a child of our window: Qt is told of the parent first, so that it creates
    // the view's native window as a child and keeps its geometry in step with ours.
    m_container.reset(QWindow::fromWinId(reinterpret_cast<WId>(handle())));
    const qreal ratio = m_container->devicePixelRatio();
    m_view = uiengine::ViewController::create(m_engine.get(), qRound((frame.right - frame.left) / ratio),
                                              qRound((frame.bottom - frame.top) / ratio), &m_error);
    if (!m_view) {
        m_engine.reset();
        return false;
    }
    QQuickWindow *view = m_view->window();
    view->setParent(m_container.get());
    view->setPosition(0, 0);
    view->show(); // visible as a child: it appears with the top-level window

    registerNativeServices();
    setChildContent(reinterpret_cast<HWND>(view->winId()));

    const HWND top = handle();
    m_view->onNextFrame([this] { show(); });
    m_view->forceRedraw();
    QTimer::singleShot(kShowAnywayAfterMs, view, [top] {
        if (!IsWindowVisible(top)) {
            std::fputs("lumivane: the application did not show its window in time; showing it\n", stderr);
            ShowWindow(top, SW_SHOWNORMAL);
        }
    });
    return true;
}

void HostWindow::registerNativeServices()
{
    registerDisplayInformation(m_engine->registrarFor(QStringLiteral("display_information")));
    registerUrlOpener(m_engine->registrarFor(QStringLiteral("url_opener")));
    registerWindowManager(m_engine->registrarFor(QStringLiteral("window_manager")), this);
    registerWireguardTunnel(m_engine->registrarFor(QStringLiteral("wireguard_tunnel")));
}

LRESULT HostWindow::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_FONTCHANGE)
        QGuiApplication::setFont(QGuiApplication::font()); // fonts are looked up again on next use
    return Win32Window::handleMessage(window, message, wparam, lparam);
}

void HostWindow::onDestroy()
{
    // The scene first (its objects come from the module), then the engine it belongs to.
    m_view.reset();
    m_engine.reset();
    m_container.reset();
}

} // namespace lumivane::host
