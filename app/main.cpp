// The application module's entry, run by the UI engine once the host's window exists.
#include "app/shell/headless.h"
#include "app/shell/startup.h"

#include "uiengine/app_entry.h"
#include "uiengine/engine.h"

#include <QQuickView>

extern "C" Q_DECL_EXPORT bool lumivane_app_main(uiengine::AppContext *context)
{
    if (!context || !context->engine || !context->view)
        return false;
    lumivane::bindToolkit(context->view, lumivane::ToolkitFonts::SplashFirst);
    // Runs on the event loop from here; the entry itself must not block. The arguments are not used.
    lumivane::startUp(context->engine->messenger(), context->view);
    return true;
}

extern "C" Q_DECL_EXPORT bool lumivane_app_headless(uiengine::AppContext *context)
{
    if (!context || !context->engine)
        return false;
    lumivane::startHeadless(context->engine->messenger()); // runs on the event loop from here
    return true;
}
