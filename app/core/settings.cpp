/*
 * Builds the settings of the process from layered JSON files and writes single choices back to the
 * user's file. Loading starts from built-in defaults, then applies the user's file and the one
 * named in the environment, so the later file wins key by key. Two tables map JSON keys to members
 * for texts and switches, while the two list-valued keys are handled by hand. The result sits in
 * one optional that is filled on first use and that the replacing functions overwrite. Writing the
 * file does not touch that value, so a choice that must also take effect now needs both calls.
 */
#include "app/core/settings.h"

#include "app/core/debug_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>

namespace lumivane {
namespace {

struct Field
{
    const char *name;
    QString Settings::*member;
};

// A new text setting needs a row here besides its member. A key that is in neither table and is
// not one of the two list keys is reported as unknown and skipped.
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
    {"killSwitch", &Settings::killSwitch},
    {"portalProbeUrl", &Settings::portalProbeUrl},
};

struct Switch
{
    const char *name;
    bool Settings::*member;
};

// These rows accept only JSON true and false. The text "true" in quotes is reported, and the
// member keeps its value.
constexpr Switch kSwitches[] = {
    {"showTrayIcon", &Settings::showTrayIcon},
    {"startAtLogin", &Settings::startAtLogin},
    {"allowLan", &Settings::allowLan},
    {"connectOnStart", &Settings::connectOnStart},
    {"portalProbe", &Settings::portalProbe},
};

// The process's settings: loaded on first use, then replaced by tests and by the user's choices.
std::optional<Settings> &current()
{
    // Empty means not loaded yet, which is what settings() tests. A function-local static is made
    // at the first call, so it does not depend on the initialization order of other globals.
    static std::optional<Settings> values;
    return values;
}

// One file name or a list of them; relative names are taken from the settings file's folder.
std::optional<QStringList> caCertificateFiles(const QString &settingsFile, const nlohmann::json &value)
{
    // Nothing stands for a wrong type and differs from an empty list: [] or "" gives an empty
    // list, which clears what an earlier file had set.
    if (!value.is_string() && !value.is_array())
        return std::nullopt;
    // With /etc/x/settings.json, "ca/root.pem" becomes /etc/x/ca/root.pem. An absolute name passes
    // through absoluteFilePath unchanged.
    const QDir base = QFileInfo(settingsFile).absoluteDir();
    QStringList files;
    // A single text is wrapped in a one-element array, so both forms share the loop and its
    // checks.
    for (const auto &item : value.is_string() ? nlohmann::json::array({value}) : value) {
        if (!item.is_string())
            return std::nullopt;
        const QString name = QString::fromStdString(item.get<std::string>());
        if (!name.isEmpty())
            files << QDir::cleanPath(base.absoluteFilePath(name));
    }
    return files;
}

} // namespace

Settings Settings::defaults()
{
    // Members not set here keep the initializers of the struct, so the tokens, keys and shared
    // password start out empty.
    Settings s;
    s.backendBaseUrl = QStringLiteral("https://api.lumivane.app");
    s.fallbackNodeDomain = QStringLiteral("node1.lumivane.app");
    s.speedProbeUrl = QStringLiteral("https://speed.lumivane.app/probe");
    s.publicIpServiceUrl = QStringLiteral("https://ip.lumivane.app/");
    s.portalProbeUrl = QStringLiteral("http://check.lumivane.app/generate_204");
    s.guestEmail = QStringLiteral("guest@lumivane.app");
    s.termsOfServiceUrl = QStringLiteral("https://lumivane.app/terms");
    s.supportEmail = QStringLiteral("support@lumivane.app");
    s.websiteUrl = QStringLiteral("https://lumivane.app");
    return s;
}

// Keys are judged one by one: a bad value is reported and its member keeps what it held, while the
// good keys around it still apply. A file that cannot be read or parsed changes nothing.
void Settings::applyFile(const QString &path, QStringList *problems)
{
    // An empty key marks a problem of the whole file and leaves the key out of the line. With a
    // null `problems` the lines are dropped.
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
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value, tested below, instead of throwing.
    const nlohmann::json doc = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        problem({}, QStringLiteral("is not a JSON object; fix its syntax"));
        return;
    }
    for (const auto &[key, value] : doc.items()) {
        const QString qkey = QString::fromStdString(key);
        if (key == "additionalCaCertificates") {
            if (const std::optional<QStringList> files = caCertificateFiles(path, value))
                additionalCaCertificates = *files;
            else
                problem(qkey, QStringLiteral("must be a list of file names, ignored"));
            continue;
        }
        if (key == "excludedApps") {
            QStringList ids;
            // False once the value is not an array or one item is not a text, and then the whole
            // list is dropped. ["a", "", "a", "b"] gives a and b, while ["a", 3] leaves the
            // earlier list in place.
            bool texts = value.is_array();
            for (const auto &item : texts ? value : nlohmann::json::array()) {
                if (!item.is_string())
                    texts = false;
                else if (const QString id = QString::fromStdString(item.get<std::string>()); !id.isEmpty() && !ids.contains(id))
                    ids << id;
            }
            if (texts)
                excludedApps = ids;
            else
                problem(qkey, QStringLiteral("must be a list of desktop IDs, ignored"));
            continue;
        }
        const Switch *toggle = nullptr;
        for (const Switch &candidate : kSwitches)
            if (key == candidate.name)
                toggle = &candidate;
        if (toggle) {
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
        // Comparing the member pointer singles out the row without repeating its key. The match is
        // exact, so "Auto" is refused.
        if (field->member == &Settings::killSwitch && text != QLatin1String(kKillSwitchAuto) &&
            text != QLatin1String(kKillSwitchOff)) {
            problem(qkey, QStringLiteral("must be \"auto\" or \"off\", ignored"));
            continue;
        }
        // A refused URL leaves the one from the defaults or an earlier file in force.
        if (field->member == &Settings::backendBaseUrl) {
            if (const QString refused = backendBaseUrlProblem(text); !refused.isEmpty()) {
                problem(qkey, refused + QStringLiteral(", refused"));
                continue;
            }
        }
        this->*(field->member) = text;
    }
}

QString backendBaseUrlProblem(const QString &url)
{
    // Strict mode rejects malformed text instead of repairing it, so what is checked here is what
    // was written.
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
    // Having no user file is normal and is not reported. The file named in the environment gets no
    // such test, so a wrong path there shows up as a problem.
    const QString user = userSettingsFilePath();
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

const Settings &settings()
{
    // Runs once per process unless a value was put in place earlier. Settings::load must not call
    // settings() itself, since the optional is still empty while it runs.
    if (!current()) {
        QStringList problems;
        current() = Settings::load(&problems);
        for (const QString &p : problems)
            debugLog(QStringLiteral("⚠️ Settings: ") + p);
    }
    return *current();
}

// Called before the first settings(), this keeps the files from being read at all, because the
// optional is then already filled.
void setSettingsForTesting(const Settings &values)
{
    current() = values;
}

// Once settings are loaded, the assignment is made in place, so a reference obtained from
// settings() shows the new values afterwards.
void replaceSettings(const Settings &values)
{
    current() = values;
}

bool writeUserSetting(const QString &key, const nlohmann::ordered_json &value, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString path = userSettingsFilePath();
    // The ordered type keeps the members in the order of the file, where plain json would sort
    // them by key. With no file yet, the new member goes into this empty object.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    QFile existing(path);
    const bool exists = existing.exists();
    if (exists) {
        if (!existing.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("%1 cannot be read (%2)").arg(path, existing.errorString()));
        doc = nlohmann::ordered_json::parse(existing.readAll().toStdString(), nullptr, false);
        existing.close();
        if (doc.is_discarded() || !doc.is_object())
            return fail(QStringLiteral("%1 is not a JSON object; fix its syntax to keep choices made here").arg(path));
    }
    // An existing key is overwritten where it stands and a new one is added at the end.
    doc[key.toStdString()] = value;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(QStringLiteral("cannot create the folder of %1").arg(path));
    // A replaced file keeps its permissions; a new one is the user's alone.
    QSaveFile file(path);
    const QByteArray text = QByteArray::fromStdString(doc.dump(2)) + '\n';
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    // The temporary file exists only after open(), and the mode is narrowed before the text, which
    // may hold tokens, is written to it.
    if (!exists)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The old file stays in place until commit() renames the new one over it. On a short write the
    // return destroys the uncommitted QSaveFile, which discards the temporary file.
    if (file.write(text) != text.size() || !file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}

} // namespace lumivane
