#pragma once

#include <QCoroTask>

namespace lumivane {

// Whether a user counts as signed in: a non-empty "token" in the preferences store. A store that
// cannot be read counts as signed out (and is logged).
QCoro::Task<bool> hasSessionToken();

} // namespace lumivane
