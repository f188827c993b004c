/*
 * Creates the engine only if its application module exists as a file, and gives each service name
 * a registrar that reaches messenger and window through the engine.
 */
#include "uiengine/engine.h"

#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickWindow>

namespace uiengine {

Messenger *Registrar::messenger() const
{
    return m_engine->messenger();
}

QQuickWindow *Registrar::window() const
{
    // Looked up on each call, so it is null before setWindow and after the window is destroyed.
    return m_engine->window();
}

std::unique_ptr<Engine> Engine::create(Project project, QString *error)
{
    const QFileInfo module(project.appModulePath());
    if (!module.isFile()) {
        if (error)
            *error = QStringLiteral("application module not found: %1").arg(module.absoluteFilePath());
        return nullptr;
    }
    return std::unique_ptr<Engine>(new Engine(std::move(project)));
}

Engine::Engine(Project project)
    : m_project(std::move(project)), m_qmlEngine(std::make_unique<QQmlEngine>()), m_messenger(std::make_unique<Messenger>())
{}

Engine::~Engine() = default;

Registrar *Engine::registrarFor(const QString &serviceName)
{
    // A new name inserts an empty slot, filled below; repeated names share one registrar.
    auto &slot = m_registrars[serviceName];
    if (!slot)
        slot = std::make_shared<Registrar>(this, serviceName);
    return slot.get();
}

} // namespace uiengine
