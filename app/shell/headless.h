#pragma once

#include <QCoroTask>

namespace uiengine {
class Messenger;
}

namespace lumivane {

// The client without a window ("lumivane --headless"): the stores, the command line, and the
// holders' start-up sequence, then the home screen's part (the public IP) and connect on start.
// Nothing of the interface is loaded.
QCoro::Task<void> startHeadless(uiengine::Messenger *messenger);

} // namespace lumivane
