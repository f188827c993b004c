#pragma once

#include <QCoroTask>

class QQuickView;

namespace uiengine {
class Messenger;
}

namespace lumivane {

// Which fonts binding the toolkit adds: all of them, or only the faces the splash draws (start-up
// adds the others after the splash's first frame).
enum class ToolkitFonts { All, SplashFirst };

// Binds the interface toolkit to the engine: QML types, style and fonts.
void bindToolkit(QQuickView *view, ToolkitFonts fonts = ToolkitFonts::All);

// The start-up after binding: window, stores, then the application scope with its root.
QCoro::Task<void> startUp(uiengine::Messenger *messenger, QQuickView *view);

// The document store and the tunnel side's storage; logs the outcome and never throws.
QCoro::Task<bool> openStorage();

} // namespace lumivane
