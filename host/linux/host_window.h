#pragma once

#include "uiengine/engine.h"
#include "uiengine/view_controller.h"

#include <QPoint>
#include <QWindow>
#include <QSize>
#include <QString>

#include <memory>

namespace lumivane::host {

// The main window: the engine's view with the native services registered on its engine. Created
// hidden; shown with the first frame the application draws.
class HostWindow
{
public:
    explicit HostWindow(uiengine::Project project);
    ~HostWindow();

    // Origin and size in logical pixels. False, with `error()` saying what failed and where it
    // looked, when the engine, the module or the view cannot be had.
    bool create(const QString &title, QPoint origin, QSize size);
    QString error() const { return m_error; }

    uiengine::Engine *engine() const { return m_engine.get(); }
    QQuickWindow *window() const { return m_view ? m_view->window() : nullptr; }

private:
    void registerNativeServices();

    uiengine::Project m_project;
    std::unique_ptr<uiengine::Engine> m_engine;
    std::unique_ptr<uiengine::ViewController> m_view;
    QString m_error;
};

// Shows `window` (also when hidden to the tray or minimised), raises it and asks for the focus.
void bringToFront(QWindow *window);

// The process's arguments as the application receives them: without the program path, each
// decoded as UTF-8; an argument that is not valid UTF-8 becomes an empty text.
QStringList entryArguments(int argc, char **argv);

} // namespace lumivane::host
