#include "uiengine/view_controller.h"

#include "uiengine/app_entry.h"
#include "uiengine/engine.h"
#include "uiengine/startup_marks.h"

#include <QQuickView>

namespace uiengine {

ViewController::ViewController(Engine *engine) : m_engine(engine) {}

ViewController::~ViewController()
{
    // Scene objects come from the module, so they go before the view; the module itself stays
    // mapped until the process ends because objects it created may outlive this controller.
    m_view.reset();
    if (m_engine)
        m_engine->setWindow(nullptr);
}

std::unique_ptr<ViewController> ViewController::create(Engine *engine, int width, int height, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return nullptr;
    };
    std::unique_ptr<ViewController> controller(new ViewController(engine));
    controller->m_view = std::make_unique<QQuickView>(engine->qmlEngine(), nullptr);
    controller->m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    controller->m_view->resize(width, height);
    engine->setWindow(controller->m_view.get());

    const QString modulePath = engine->project().appModulePath();
    controller->m_module.setFileName(modulePath);
    startupMark("view made");
    if (!controller->m_module.load())
        return fail(
            QStringLiteral("cannot load the application module %1: %2").arg(modulePath, controller->m_module.errorString()));
    startupMark("module loaded");
    const auto entry = reinterpret_cast<AppEntryFunction>(controller->m_module.resolve(kAppEntrySymbol));
    if (!entry)
        return fail(QStringLiteral("the application module %1 has no entry %2").arg(modulePath, QLatin1String(kAppEntrySymbol)));
    AppContext context{engine, controller->m_view.get(), engine->project().entryArguments};
    if (!entry(&context))
        return fail(QStringLiteral("the application module %1 failed to start").arg(modulePath));
    startupMark("module entry returned");
    return controller;
}

QQuickWindow *ViewController::window() const
{
    return m_view.get();
}

void ViewController::onNextFrame(std::function<void()> callback)
{
    // Using `this` as context drops the callback if the controller dies first, and runs it on the
    // controller's thread even when a render thread emits the signal.
    connect(m_view.get(), &QQuickWindow::frameSwapped, this, std::move(callback), Qt::SingleShotConnection);
}

void ViewController::forceRedraw()
{
    m_view->update();
}

} // namespace uiengine
