#pragma once

#include "service/protocol.h"

#include <QString>

#include <optional>

// The user's choices about guarding traffic, as the client sends them with each start and with
// setGuard: {"killSwitch": "auto"|"off", "allowLan": true|false}.
namespace lumivane::tunneld {

struct GuardSettings
{
    enum KillSwitch {
        Auto, // on whenever the tunnel takes all of the machine's traffic
        Off,
    };
    KillSwitch killSwitch = Auto;
    bool allowLan = false;

    bool operator==(const GuardSettings &) const = default;
};

QString killSwitchName(GuardSettings::KillSwitch value);
std::optional<GuardSettings::KillSwitch> killSwitchFromName(const QString &name);

enum class GuardKeys {
    Optional, // start: a missing key keeps its default
    Required, // setGuard: both keys, so a change never resets the other one by omission
};

// The settings in a request body; nullopt with *error set when a key has a wrong type or value.
std::optional<GuardSettings> guardSettingsFrom(const protocol::Json &body, QString *error, GuardKeys keys = GuardKeys::Optional);

} // namespace lumivane::tunneld
