#pragma once

#include <QCoroTask>

namespace lumivane {

// The tunnel side's storage set-up: opens the document store's container, which it shares.
QCoro::Task<void> initializeStorage();

} // namespace lumivane
