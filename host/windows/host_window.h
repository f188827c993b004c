#pragma once

#include "host/windows/win32_window.h"

#include "uiengine/engine.h"
#include "uiengine/view_controller.h"

#include <QString>

#include <memory>

namespace lumivane::host {

// The main window: the engine's view embedded as its child, with the native services registered
// on the engine. Created hidden; shown with the first frame, or by the application's start-up.
class HostWindow : public Win32Window
{
public:
    explicit HostWindow(uiengine::Project project);
    ~HostWindow() override;

    // Why the window could not be created: the engine, the module or the view, and where it looked.
    QString error() const { return m_error; }
    uiengine::Engine *engine() const { return m_engine.get(); }
    uiengine::ViewController *viewController() const { return m_view.get(); }

protected:
    LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool onCreate() override;
    void onDestroy() override;

private:
    void registerNativeServices();

    uiengine::Project m_project;
    std::unique_ptr<uiengine::Engine> m_engine;
    std::unique_ptr<uiengine::ViewController> m_view;
    std::unique_ptr<QWindow> m_container;
    QString m_error;
};

} // namespace lumivane::host
