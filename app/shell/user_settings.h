#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringList>

#include <optional>

#include <nlohmann/json.hpp>

namespace lumivane {

// The settings a user changes in the interface. Each change takes effect in this process at once
// (the parts that act on a setting follow these signals) and is written to the user's settings
// file, so that it holds after a restart. Not the preferences store: signing out clears that, and
// a user's choice of kill switch or tray icon is not part of a session.
class UserSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool killSwitch READ killSwitch WRITE setKillSwitch NOTIFY guardChanged)
    Q_PROPERTY(bool allowLan READ allowLan WRITE setAllowLan NOTIFY guardChanged)
    // The check page of our own for networks that want a sign-in (off: the request goes outside
    // the tunnel).
    Q_PROPERTY(bool portalProbe READ portalProbe WRITE setPortalProbe NOTIFY portalProbeChanged)
    Q_PROPERTY(bool connectOnStart READ connectOnStart WRITE setConnectOnStart NOTIFY connectOnStartChanged)
    Q_PROPERTY(bool showTrayIcon READ showTrayIcon WRITE setShowTrayIcon NOTIFY showTrayIconChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY startAtLoginChanged)
    Q_PROPERTY(QStringList excludedApps READ excludedApps WRITE setExcludedApps NOTIFY excludedAppsChanged)
    Q_PROPERTY(bool guardChangesAtOnce READ guardChangesAtOnce NOTIFY guardAbilitiesChanged)
    Q_PROPERTY(bool lanBesideKillSwitch READ lanBesideKillSwitch NOTIFY guardAbilitiesChanged)
    Q_PROPERTY(bool signInCheckAvailable READ signInCheckAvailable NOTIFY guardAbilitiesChanged)

public:
    static UserSettings *instance();

    // The kill switch is on when the setting is "auto" (it then guards a tunnel that routes all
    // traffic) and off when it is "off".
    bool killSwitch() const;
    bool allowLan() const;
    bool connectOnStart() const;
    bool portalProbe() const;
    void setPortalProbe(bool on);
    bool showTrayIcon() const;
    bool startAtLogin() const;
    // Desktop IDs of the applications outside the tunnel.
    QStringList excludedApps() const;

    void setKillSwitch(bool on);
    void setAllowLan(bool allowed);
    void setConnectOnStart(bool on);
    void setShowTrayIcon(bool shown);
    void setStartAtLogin(bool on);
    void setExcludedApps(const QStringList &desktopIds);

    // What this system's tunnel service makes of the two guard switches, so that the screen says
    // only what holds. On Linux the daemon applies both at once. On Windows the tunnel manager's
    // own block holds from a start to its stop: a change reaches the next connection, and the
    // local network stays blocked with it.
    struct GuardAbilities
    {
        bool changesAtOnce = true;
        bool lanBesideKillSwitch = true;
        // The service looks at the network for sign-in pages (the daemon on Linux).
        bool signInCheck = true;
    };
    static GuardAbilities platformGuardAbilities();
    bool guardChangesAtOnce() const { return m_abilities.changesAtOnce; }
    bool lanBesideKillSwitch() const { return m_abilities.lanBesideKillSwitch; }
    bool signInCheckAvailable() const { return m_abilities.signInCheck; }
    // For the screen's tests: how it reads on the other system.
    void setGuardAbilities(GuardAbilities abilities);

    // The five switches by their names in the settings file, for the command line: the same
    // setters, hence the same file and the same effects as the Settings screen.
    static QStringList switchNames();
    std::optional<bool> switchValue(const QString &name) const; // nothing for an unknown name
    // False, with `error`, when the name is unknown or the choice could not be written (it then
    // holds until the client closes, as on the screen).
    bool setSwitch(const QString &name, bool value, QString *error);

signals:
    // The kill switch or the local network setting changed.
    void guardChanged();
    void connectOnStartChanged();
    void portalProbeChanged();
    void showTrayIconChanged();
    void startAtLoginChanged();
    void excludedAppsChanged();
    void guardAbilitiesChanged();

private:
    using QObject::QObject;
    // Writes a value that already holds for this run; a failed write is logged and shown.
    void keep(const char *key, const nlohmann::ordered_json &value);

    QString m_keepError; // why the last write failed, for setSwitch
    GuardAbilities m_abilities = platformGuardAbilities();
};

} // namespace lumivane
