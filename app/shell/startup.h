#pragma once

#include <QCoroTask>

class QQuickView;

namespace uiengine {
class Messenger;
}

namespace lumivane {

// Binds the interface toolkit to the engine: QML types, style and fonts.
void bindToolkit(QQuickView *view);

// The start-up after binding: window, stores, then the application scope with its root.
QCoro::Task<void> startUp(uiengine::Messenger *messenger, QQuickView *view);

// The document store and the tunnel side's storage; logs the outcome and never throws.
QCoro::Task<bool> openStorage();

} // namespace lumivane
