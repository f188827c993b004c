#pragma once

#include <QLibrary>
#include <QString>

#include <memory>

namespace uiengine {

class Engine;

// Runs the application module without a window: loads it and calls its headless entry, which
// starts the same core the window's entry starts, minus the scene.
class HeadlessController
{
public:
    static std::unique_ptr<HeadlessController> create(Engine *engine, QString *error);

private:
    QLibrary m_module;
};

} // namespace uiengine
