#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <optional>

class QObject;

namespace lumivane {

// The holders' start-up sequence, the same behind the splash and without a window: a guest
// session when nobody is signed in, the VPN side, the catalogue, stage polling, speed sampling,
// the user's record and the device id. The holders catch and log their own failures, so a
// backend that is down or a store that fails does not stop it. False when `owner` went away
// on the way (nothing more may be done for it then).
QCoro::Task<bool> startHolders(const QObject *owner);

// A stored preference; a store that cannot be read counts as holding nothing.
QCoro::Task<std::optional<QVariant>> storedValue(QString key);

// Whether the user has accepted the terms: only a stored yes counts.
bool isConsent(const std::optional<QVariant> &value);

} // namespace lumivane
