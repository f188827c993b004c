#pragma once

#include <QCoroTask>

#include <functional>

class QObject;

namespace lumivane {

// Whether a user counts as signed in: a non-empty "token" in the preferences store. A store that
// cannot be read counts as signed out (and is logged).
QCoro::Task<bool> hasSessionToken();

// Screens that show the signed-in state: reads it into `*signedIn` and calls `changed` when it
// differs. Nothing happens once `owner` (which holds the flag) is gone.
QCoro::Task<void> refreshSignedIn(const QObject *owner, bool *signedIn, std::function<void()> changed);

} // namespace lumivane
