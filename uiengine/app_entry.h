#pragma once

#include <QStringList>

class QQuickView;

namespace uiengine {

class Engine;

// What the engine hands the application module's entry.
struct AppContext
{
    Engine *engine = nullptr;
    QQuickView *view = nullptr;
    QStringList arguments;
};

// The module exports this symbol with C linkage. It answers false when it cannot start; it must
// not block: everything it waits for runs on the event loop afterwards.
using AppEntryFunction = bool (*)(AppContext *context);
inline constexpr char kAppEntrySymbol[] = "lumivane_app_main";
// The same application without a window (`view` is null): its core, driven from the command line.
inline constexpr char kAppHeadlessEntrySymbol[] = "lumivane_app_headless";

} // namespace uiengine
