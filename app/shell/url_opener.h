#pragma once

#include <QCoroTask>
#include <QString>

namespace lumivane {

// Asks the host's URL-opener service to open `url` in the system's default way. True when the
// service says it did; a missing service, a refusal or an error is logged and gives false.
QCoro::Task<bool> openUrl(QString url);

} // namespace lumivane
