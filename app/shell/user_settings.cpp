/*
 * Gives the interface and the command line one way to read and change the user's settings. Getters
 * read the process-wide settings each time, so nothing is cached here. A setter returns early when
 * nothing changes; otherwise it replaces the settings with an altered copy, emits its signal and
 * then writes the one key to the file. Listeners therefore already read the new value, and a
 * failed write leaves it in force for this run.
 */
#include "app/shell/user_settings.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"
#include "app/shell/message_bar.h"

using namespace std::chrono_literals;

namespace lumivane {

UserSettings *UserSettings::instance()
{
    static UserSettings *settings = new UserSettings(); // to the end of the process
    return settings;
}

UserSettings::GuardAbilities UserSettings::platformGuardAbilities()
{
#if defined(Q_OS_WIN)
    // In the order of the struct's fields: changesAtOnce, lanBesideKillSwitch, signInCheck.
    return {false, false, false};
#else
    // Empty braces keep the struct's defaults, all true.
    return {};
#endif
}

void UserSettings::setGuardAbilities(GuardAbilities abilities)
{
    m_abilities = abilities;
    // One signal serves the three ability properties, and it is emitted even when the values are
    // the same.
    emit guardAbilitiesChanged();
}

bool UserSettings::killSwitch() const
{
    // Any value other than "off" counts as on, not just "auto".
    return settings().killSwitch != QLatin1String(kKillSwitchOff);
}

bool UserSettings::allowLan() const
{
    return settings().allowLan;
}

bool UserSettings::connectOnStart() const
{
    return settings().connectOnStart;
}

bool UserSettings::showTrayIcon() const
{
    return settings().showTrayIcon;
}

bool UserSettings::startAtLogin() const
{
    return settings().startAtLogin;
}

void UserSettings::setKillSwitch(bool on)
{
    // Compares on or off, not the text: turning on a switch whose text is neither "auto" nor "off"
    // leaves that text as it is.
    if (on == killSwitch())
        return;
    Settings values = settings();
    values.killSwitch = QString::fromLatin1(on ? kKillSwitchAuto : kKillSwitchOff);
    replaceSettings(values);
    // Shared with allowLan, so a listener has to read both values to learn which one changed.
    emit guardChanged();
    keep("killSwitch", values.killSwitch.toStdString());
}

void UserSettings::setAllowLan(bool allowed)
{
    if (allowed == allowLan())
        return;
    Settings values = settings();
    values.allowLan = allowed;
    replaceSettings(values);
    emit guardChanged();
    keep("allowLan", allowed);
}

bool UserSettings::portalProbe() const
{
    return settings().portalProbe;
}

void UserSettings::setPortalProbe(bool on)
{
    if (on == portalProbe())
        return;
    Settings values = settings();
    values.portalProbe = on;
    replaceSettings(values);
    emit portalProbeChanged();
    keep("portalProbe", on);
}

void UserSettings::setConnectOnStart(bool on)
{
    if (on == connectOnStart())
        return;
    Settings values = settings();
    values.connectOnStart = on;
    replaceSettings(values);
    emit connectOnStartChanged();
    keep("connectOnStart", on);
}

void UserSettings::setShowTrayIcon(bool shown)
{
    if (shown == showTrayIcon())
        return;
    Settings values = settings();
    values.showTrayIcon = shown;
    replaceSettings(values);
    emit showTrayIconChanged();
    keep("showTrayIcon", shown);
}

void UserSettings::setStartAtLogin(bool on)
{
    if (on == startAtLogin())
        return;
    Settings values = settings();
    values.startAtLogin = on;
    replaceSettings(values);
    emit startAtLoginChanged();
    keep("startAtLogin", on);
}

QStringList UserSettings::switchNames()
{
    // The order is a contract: switchValue() and setSwitch() use a name's position here as the
    // index into their own arrays, so a new switch goes in the same place in all three.
    // "connectOnStart" is at 2, and so are its getter and setter.
    return {QStringLiteral("killSwitch"), QStringLiteral("allowLan"), QStringLiteral("connectOnStart"),
            QStringLiteral("showTrayIcon"), QStringLiteral("startAtLogin")};
}

std::optional<bool> UserSettings::switchValue(const QString &name) const
{
    const bool values[] = {killSwitch(), allowLan(), connectOnStart(), showTrayIcon(), startAtLogin()};
    const qsizetype index = switchNames().indexOf(name);
    if (index < 0)
        return std::nullopt;
    return values[index];
}

bool UserSettings::setSwitch(const QString &name, bool value, QString *error)
{
    using Setter = void (UserSettings::*)(bool);
    constexpr Setter setters[] = {&UserSettings::setKillSwitch, &UserSettings::setAllowLan, &UserSettings::setConnectOnStart,
                                  &UserSettings::setShowTrayIcon, &UserSettings::setStartAtLogin};
    const qsizetype index = switchNames().indexOf(name);
    if (index < 0) {
        if (error)
            *error = QStringLiteral("no setting ") + name;
        return false;
    }
    // keep() sets this only on failure, so an old error left here would make a successful change
    // look failed.
    m_keepError.clear();
    (this->*setters[index])(value);
    // Also empty when the switch already had this value, since the setter then writes nothing.
    if (m_keepError.isEmpty())
        return true;
    if (error)
        *error = m_keepError;
    return false;
}

QStringList UserSettings::excludedApps() const
{
    return settings().excludedApps;
}

void UserSettings::setExcludedApps(const QStringList &desktopIds)
{
    // Drops empty and repeated IDs but keeps the order of first appearance: "b", "", "a", "b"
    // becomes "b", "a".
    QStringList ids;
    for (const QString &id : desktopIds) {
        if (!id.isEmpty() && !ids.contains(id))
            ids << id;
    }
    // List comparison minds the order, so the same IDs rearranged count as a change.
    if (ids == excludedApps())
        return;
    Settings values = settings();
    values.excludedApps = ids;
    replaceSettings(values);
    emit excludedAppsChanged();
    // Made an array explicitly, because a default JSON value is null and an empty list would be
    // written as that instead of [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const QString &id : ids)
        list.push_back(id.toStdString());
    keep("excludedApps", list);
}

void UserSettings::keep(const char *key, const nlohmann::ordered_json &value)
{
    QString error;
    if (writeUserSetting(QString::fromLatin1(key), value, &error))
        return;
    // The setters return nothing, so this is how setSwitch() learns that the write failed.
    m_keepError = error;
    debugLog(QStringLiteral("⚠️ Settings: %1 not kept: %2").arg(QLatin1String(key), error));
    MessageBar::instance()->show(QStringLiteral("This choice holds until Lumivane closes: ") + error, MessageBar::Tone::Error,
                                 6s);
}

} // namespace lumivane
