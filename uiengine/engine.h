#pragma once

#include "uiengine/messenger.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class QQmlEngine;

#include <QQuickWindow>

namespace uiengine {

// The directory "data" beside the host program: the application's assets and its module.
struct Project
{
    QString dataDirectory;
    QStringList entryArguments;

    QString assetsDirectory() const { return dataDirectory + QStringLiteral("/assets"); }
#ifdef Q_OS_WIN
    QString appModulePath() const { return dataDirectory + QStringLiteral("/app.dll"); }
#else
    QString appModulePath() const { return dataDirectory + QStringLiteral("/app.so"); }
#endif
};

class Engine;

// What a native service gets when it registers: the messenger to answer on and the window it serves.
class Registrar
{
public:
    Registrar(Engine *engine, QString serviceName) : m_engine(engine), m_serviceName(std::move(serviceName)) {}
    const QString &serviceName() const { return m_serviceName; }
    Messenger *messenger() const;
    QQuickWindow *window() const;

private:
    Engine *m_engine;
    QString m_serviceName;
};

class Engine : public QObject
{
    Q_OBJECT
public:
    // Fails, with a line that names what is missing, when the project has no application module.
    static std::unique_ptr<Engine> create(Project project, QString *error);
    ~Engine() override;

    const Project &project() const { return m_project; }
    QQmlEngine *qmlEngine() const { return m_qmlEngine.get(); }
    Messenger *messenger() const { return m_messenger.get(); }
    Registrar *registrarFor(const QString &serviceName);

    // Set by the view controller that shows this engine's scene.
    QQuickWindow *window() const { return m_window; }
    void setWindow(QQuickWindow *window) { m_window = window; }

private:
    explicit Engine(Project project);

    Project m_project;
    std::unique_ptr<QQmlEngine> m_qmlEngine;
    std::unique_ptr<Messenger> m_messenger;
    QHash<QString, std::shared_ptr<Registrar>> m_registrars;
    QPointer<QQuickWindow> m_window;
};

} // namespace uiengine
