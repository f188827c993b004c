#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace lumivane {

// Configuration the client carries. Non-secret values have built-in defaults; secrets (tokens, the
// shared password, keys) have none and come only from a settings file.
struct Settings
{
    QString backendBaseUrl;
    QString fallbackApiToken; // secret
    QString fallbackNodeDomain;
    QString nodeApiToken;       // secret
    QString fallbackPrivateKey; // secret
    QString fallbackPeerPublicKey;
    QString speedProbeUrl;
    QString publicIpServiceUrl;
    QString guestEmail;
    QString sharedClientPassword; // secret
    QString termsOfServiceUrl;
    QString supportEmail;
    QString websiteUrl;
    // PEM files of CA certificates trusted besides the system's (private deployments, tests).
    // A relative path is taken from the folder of the settings file that names it.
    QStringList additionalCaCertificates;
    // Desktop integration, both off unless the user turns them on: an icon in the tray (closing the
    // window then hides it), and starting the client when the user logs in.
    bool showTrayIcon = false;
    bool startAtLogin = false;
    // The tunnel service's guard: "auto" blocks traffic outside the tunnel while the user wants to
    // be connected and the tunnel routes everything; "off" never blocks. `allowLan` lets the local
    // networks through the guard (DNS still goes through the tunnel).
    QString killSwitch = QStringLiteral("auto");
    bool allowLan = false;
    // Whether the network wants a sign-in page seen first: NetworkManager's word where it runs;
    // besides, with `portalProbe` on (off by default: the request goes outside the tunnel), the
    // tunnel service fetches `portalProbeUrl` (plain http, answered 204 where nothing is in the way).
    bool portalProbe = false;
    QString portalProbeUrl;
    // Connect to the selected location once after start-up, when signed in.
    bool connectOnStart = false;
    // Desktop IDs (without ".desktop") of the applications left outside the tunnel.
    QStringList excludedApps;

    static Settings defaults();

    // Defaults, then "settings.json" in the user's config directory, then the file named by
    // LUMIVANE_SETTINGS. Every problem (file, key, reason) is appended to `problems`; the rest loads.
    static Settings load(QStringList *problems);

    // Applies one JSON settings file on top of these values.
    void applyFile(const QString &path, QStringList *problems);
};

inline constexpr auto kKillSwitchAuto = "auto";
inline constexpr auto kKillSwitchOff = "off";

// The settings of this process, loaded (and their problems logged) on first use.
const Settings &settings();
// Replaces the process's settings: tests, and the user's choices made in the interface.
void setSettingsForTesting(const Settings &values);
void replaceSettings(const Settings &values);

QString userSettingsFilePath();

// Sets `key` to `value` in the user's settings file and leaves every other member as it was. The
// file is replaced atomically (0600 when new: it may hold tokens). False, with `error` saying why,
// when it cannot be written or when what is there is not a JSON object (it is then left alone
// rather than lost).
bool writeUserSetting(const QString &key, const nlohmann::ordered_json &value, QString *error);

// Why `url` cannot be the account backend's base URL, or an empty text when it can: it must be
// https://, except that plain http:// is accepted for loopback hosts.
QString backendBaseUrlProblem(const QString &url);

} // namespace lumivane
