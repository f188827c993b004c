/*
 * Builds the settings in layers: built-in defaults, then the user's file, then the file named by
 * LUMIVANE_SETTINGS, each replacing only the keys for which it holds a usable value. Keys are
 * matched against tables of member pointers, and a bad entry is reported and skipped while the
 * rest of its file still applies. The result is loaded once, at the first settings() call that
 * finds no test override, and kept for the process.
 */
#include "app/core/settings.h"

#include "app/core/debug_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>

namespace lumivane {
namespace {

// Pairs a JSON key with the text member it fills, so that another text setting needs a table row
// and no new branch in applyFile.
struct Field
{
    const char *name;
    QString Settings::*member;
};

constexpr Field kFields[] = {
    {"backendBaseUrl", &Settings::backendBaseUrl},
    {"fallbackApiToken", &Settings::fallbackApiToken},
    {"fallbackNodeDomain", &Settings::fallbackNodeDomain},
    {"nodeApiToken", &Settings::nodeApiToken},
    {"fallbackPrivateKey", &Settings::fallbackPrivateKey},
    {"fallbackPeerPublicKey", &Settings::fallbackPeerPublicKey},
    {"speedProbeUrl", &Settings::speedProbeUrl},
    {"publicIpServiceUrl", &Settings::publicIpServiceUrl},
    {"guestEmail", &Settings::guestEmail},
    {"sharedClientPassword", &Settings::sharedClientPassword},
    {"termsOfServiceUrl", &Settings::termsOfServiceUrl},
    {"supportEmail", &Settings::supportEmail},
    {"websiteUrl", &Settings::websiteUrl},
};

// The same pairing for true/false settings, kept apart because a pointer to a bool member and one
// to a QString member are different types.
struct Switch
{
    const char *name;
    bool Settings::*member;
};

constexpr Switch kSwitches[] = {
    {"showTrayIcon", &Settings::showTrayIcon},
    {"startAtLogin", &Settings::startAtLogin},
};

// Empty until a test installs values; from then on settings() answers with these.
std::optional<Settings> &overridden()
{
    static std::optional<Settings> values;
    return values;
}

// One file name or a list of them; relative names are taken from the settings file's folder.
std::optional<QStringList> caCertificateFiles(const QString &settingsFile, const nlohmann::json &value)
{
    if (!value.is_string() && !value.is_array())
        return std::nullopt;
    const QDir base = QFileInfo(settingsFile).absoluteDir();
    QStringList files;
    // A single name is wrapped into a list of one, so both forms go through the same loop.
    for (const auto &item : value.is_string() ? nlohmann::json::array({value}) : value) {
        // One item of the wrong type rejects the whole list, and the caller then keeps the list it
        // had.
        if (!item.is_string())
            return std::nullopt;
        const QString name = QString::fromStdString(item.get<std::string>());
        // An absolute name stays as it is; "ca/own.pem" next to /etc/x/settings.json becomes
        // /etc/x/ca/own.pem. An empty name would resolve to the folder itself, so it is dropped.
        if (!name.isEmpty())
            files << QDir::cleanPath(base.absoluteFilePath(name));
    }
    return files;
}

} // namespace

Settings Settings::defaults()
{
    Settings s;
    s.backendBaseUrl = QStringLiteral("https://api.lumivane.app");
    s.fallbackNodeDomain = QStringLiteral("node1.lumivane.app");
    s.speedProbeUrl = QStringLiteral("https://speed.lumivane.app/probe");
    s.publicIpServiceUrl = QStringLiteral("https://ip.lumivane.app/");
    s.guestEmail = QStringLiteral("guest@lumivane.app");
    s.termsOfServiceUrl = QStringLiteral("https://lumivane.app/terms");
    s.supportEmail = QStringLiteral("support@lumivane.app");
    s.websiteUrl = QStringLiteral("https://lumivane.app");
    return s;
}

void Settings::applyFile(const QString &path, QStringList *problems)
{
    // An empty key makes the message speak of the file as a whole. Without a list the messages are
    // dropped, but bad entries are skipped all the same.
    auto problem = [&](const QString &key, const QString &reason) {
        if (problems)
            problems->append(key.isEmpty() ? QStringLiteral("%1: %2").arg(path, reason)
                                           : QStringLiteral("%1: key \"%2\": %3").arg(path, key, reason));
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem({}, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
        return;
    }
    // Parsed without exceptions: a syntax error gives a discarded value, and the settings stay as
    // the earlier layers left them.
    const nlohmann::json doc = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        problem({}, QStringLiteral("is not a JSON object; fix its syntax"));
        return;
    }
    for (const auto &[key, value] : doc.items()) {
        const QString qkey = QString::fromStdString(key);
        if (key == "additionalCaCertificates") {
            // A valid list replaces the one from an earlier file instead of adding to it, so an
            // empty array clears it.
            if (const std::optional<QStringList> files = caCertificateFiles(path, value))
                additionalCaCertificates = *files;
            else
                problem(qkey, QStringLiteral("must be a list of file names, ignored"));
            continue;
        }
        const Switch *toggle = nullptr;
        for (const Switch &candidate : kSwitches)
            if (key == candidate.name)
                toggle = &candidate;
        if (toggle) {
            // No conversion is tried: 1 or a quoted "true" is reported, and the earlier value
            // stays.
            if (value.is_boolean())
                this->*(toggle->member) = value.get<bool>();
            else
                problem(qkey, QStringLiteral("must be true or false, ignored"));
            continue;
        }
        const Field *field = nullptr;
        for (const Field &f : kFields)
            if (key == f.name)
                field = &f;
        if (!field) {
            problem(qkey, QStringLiteral("unknown setting, ignored"));
            continue;
        }
        if (!value.is_string()) {
            problem(qkey, QStringLiteral("must be a text, ignored"));
            continue;
        }
        const QString text = QString::fromStdString(value.get<std::string>());
        // Checked before it is stored, so a refused URL leaves the one from the earlier layer in
        // force.
        if (field->member == &Settings::backendBaseUrl) {
            if (const QString refused = backendBaseUrlProblem(text); !refused.isEmpty()) {
                problem(qkey, refused + QStringLiteral(", refused"));
                continue;
            }
        }
        this->*(field->member) = text;
    }
}

// Answers an empty string when the URL is acceptable, otherwise the reason, to which applyFile
// adds its own ending.
QString backendBaseUrlProblem(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("\"%1\" is not a URL with a host").arg(url);
    const QString scheme = parsed.scheme().toLower();
    if (scheme == u"https")
        return {};
    const QString host = parsed.host();
    const bool loopback = host.compare(u"localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
    if (scheme == u"http" && loopback)
        return {};
    return QStringLiteral("\"%1\" must be an https:// URL (plain http:// only for loopback hosts)").arg(url);
}

Settings Settings::load(QStringList *problems)
{
    Settings s = defaults();
    const QString user = userSettingsFilePath();
    // Having no user file is normal and goes unreported. The file named in the environment is
    // opened without this check, so a wrong path there becomes a problem line.
    if (QFile::exists(user))
        s.applyFile(user, problems);
    const QString named = qEnvironmentVariable("LUMIVANE_SETTINGS");
    if (!named.isEmpty())
        s.applyFile(named, problems);
    return s;
}

QString userSettingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/lumivane/settings.json");
}

// The override is looked up on each call, so it takes effect even after the files were loaded. A
// reference obtained before that still points to the loaded values.
const Settings &settings()
{
    if (overridden())
        return *overridden();
    // The static initialiser runs once, even when several threads arrive together. Nothing called
    // inside it, debugLog included, may call settings(), because re-entering the initialisation is
    // undefined behaviour.
    static const Settings loaded = [] {
        QStringList problems;
        Settings s = Settings::load(&problems);
        for (const QString &p : problems)
            debugLog(QStringLiteral("⚠️ Settings: ") + p);
        return s;
    }();
    return loaded;
}

void setSettingsForTesting(const Settings &values)
{
    overridden() = values;
}

} // namespace lumivane
