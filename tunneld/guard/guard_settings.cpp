/*
 * Converts the guard choices between their JSON form and GuardSettings. guardSettingsFrom() takes
 * the keys one at a time and stops at the first bad one, so a caller gets whole settings or
 * nullopt with one error text. killSwitchName() and killSwitchFromName() must agree on the two
 * spellings, since a name made by one is read by the other.
 */
#include "guard/guard_settings.h"

namespace lumivane::tunneld {

QString killSwitchName(GuardSettings::KillSwitch value)
{
    return value == GuardSettings::Off ? QStringLiteral("off") : QStringLiteral("auto");
}

std::optional<GuardSettings::KillSwitch> killSwitchFromName(const QString &name)
{
    if (name == QLatin1String("auto"))
        return GuardSettings::Auto;
    if (name == QLatin1String("off"))
        return GuardSettings::Off;
    return std::nullopt;
}

std::optional<GuardSettings> guardSettingsFrom(const protocol::Json &body, QString *error, GuardKeys keys)
{
    auto fail = [error](const QString &text) -> std::optional<GuardSettings> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    // Under Optional a missing key keeps the struct's default, so an empty object gives Auto with
    // allowLan false.
    GuardSettings settings;
    const auto killSwitch = body.find("killSwitch");
    if (killSwitch == body.end()) {
        if (keys == GuardKeys::Required)
            return fail(QStringLiteral("\"killSwitch\" is missing: it must be \"auto\" or \"off\""));
    } else {
        // The type is tested first because get<std::string>() throws on a value that is not a
        // string.
        const auto value =
            killSwitch->is_string() ? killSwitchFromName(QString::fromStdString(killSwitch->get<std::string>())) : std::nullopt;
        if (!value)
            return fail(QStringLiteral("\"killSwitch\" must be \"auto\" or \"off\""));
        settings.killSwitch = *value;
    }
    const auto allowLan = body.find("allowLan");
    if (allowLan == body.end()) {
        if (keys == GuardKeys::Required)
            return fail(QStringLiteral("\"allowLan\" is missing: it must be true or false"));
    } else {
        if (!allowLan->is_boolean())
            return fail(QStringLiteral("\"allowLan\" must be true or false"));
        settings.allowLan = allowLan->get<bool>();
    }
    return settings;
}

} // namespace lumivane::tunneld
