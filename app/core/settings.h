#pragma once

#include <QString>
#include <QStringList>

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

    static Settings defaults();

    // Defaults, then "settings.json" in the user's config directory, then the file named by
    // LUMIVANE_SETTINGS. Every problem (file, key, reason) is appended to `problems`; the rest loads.
    static Settings load(QStringList *problems);

    // Applies one JSON settings file on top of these values.
    void applyFile(const QString &path, QStringList *problems);
};

// The settings of this process, loaded (and their problems logged) on first use.
const Settings &settings();
// Tests replace the process's settings.
void setSettingsForTesting(const Settings &values);

QString userSettingsFilePath();

// Why `url` cannot be the account backend's base URL, or an empty text when it can: it must be
// https://, except that plain http:// is accepted for loopback hosts.
QString backendBaseUrlProblem(const QString &url);

} // namespace lumivane
