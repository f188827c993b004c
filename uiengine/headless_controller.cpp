/*
 * Starts an engine's application module without a window by loading it, resolving its headless
 * entry and calling that, stopping at the first step that fails.
 */
#include "uiengine/headless_controller.h"

#include "uiengine/app_entry.h"
#include "uiengine/engine.h"

namespace uiengine {

std::unique_ptr<HeadlessController> HeadlessController::create(Engine *engine, QString *error)
{
    // The nullptr result converts to an empty unique_ptr; a caller may pass a null `error`, and
    // success leaves it unwritten.
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return nullptr;
    };
    auto controller = std::make_unique<HeadlessController>();
    const QString modulePath = engine->project().appModulePath();
    controller->m_module.setFileName(modulePath);
    if (!controller->m_module.load())
        return fail(QStringLiteral("cannot load the application module %1: %2").arg(modulePath, controller->m_module.errorString()));
    const auto entry = reinterpret_cast<AppEntryFunction>(controller->m_module.resolve(kAppHeadlessEntrySymbol));
    if (!entry)
        return fail(
            QStringLiteral("the application module %1 has no entry %2").arg(modulePath, QLatin1String(kAppHeadlessEntrySymbol)));
    // Lives only until create returns, so the entry must copy whatever its later event-loop work
    // needs.
    AppContext context{engine, nullptr, engine->project().entryArguments};
    if (!entry(&context))
        return fail(QStringLiteral("the application module %1 failed to start").arg(modulePath));
    return controller;
}

} // namespace uiengine
