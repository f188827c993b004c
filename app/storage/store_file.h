#pragma once

#include "app/platform/data_protection.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>

namespace lumivane {

using Json = nlohmann::ordered_json;

// A store operation that could not be carried out; the message names the file and the reason.
class StoreError : public std::runtime_error
{
public:
    explicit StoreError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// The keys whose values are secrets and are sealed before they reach the disk.
bool isProtectedKey(const QString &key);

// The storage folder of this user (the application's data directory).
QString storageDirectory();

// One JSON file of keyed values, some sealed, written atomically on every change. A file that does
// not parse is moved aside and the store starts empty; a write that fails leaves the old file and
// the values in memory as they were, and throws.
class StoreFile
{
public:
    StoreFile(QString directory, QString fileName);

    // Reads the file; a missing file is an empty store. Throws when the folder cannot be had.
    void load();

    std::optional<Json> value(const QString &key) const;
    QStringList keys() const;
    void set(const QString &key, Json value);
    // A large value kept as its JSON text and written into the file as it is, so that neither a
    // write nor a read escapes or re-parses it; read back byte for byte. The text must be one JSON
    // value without surrounding white space; not for protected keys. Throws StoreError.
    // `alreadyValid` is for text that this program's own JSON writer has just produced: it skips
    // parsing the whole text once more (for the catalogue, 9 MB) and keeps only the cheap checks.
    enum class JsonTextCheck { verify, alreadyValid };
    void setJsonText(const QString &key, std::string text, JsonTextCheck check = JsonTextCheck::verify);
    std::optional<std::string> jsonText(const QString &key) const;
    void remove(const QString &key);
    void clear();

    QString path() const { return m_path; }

private:
    struct Entry
    {
        Json value;         // the plain value; null while the sealed form cannot be opened
        std::string sealed; // base64 of the sealed form, for protected keys
        bool readable = true;
        std::string jsonText;        // set by setJsonText; then `value` is unused
        std::optional<Json> unknown; // an entry of a form this version does not know, kept as read
    };

    void save(const std::map<QString, Entry> &entries) const;
    // Puts `entry` under `key` and writes the file; on failure the previous entry is back.
    void replace(const QString &key, Entry entry);

    QString m_directory;
    QString m_path;
    DataProtection m_protection;
    std::map<QString, Entry> m_entries;
};

} // namespace lumivane
