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
    void remove(const QString &key);
    void clear();

    QString path() const { return m_path; }

private:
    struct Entry
    {
        Json value;         // the plain value; null while the sealed form cannot be opened
        std::string sealed; // base64 of the sealed form, for protected keys
        bool readable = true;
        std::optional<Json> unknown; // an entry of a form this version does not know, kept as read
    };

    void save(const std::map<QString, Entry> &entries) const;

    QString m_directory;
    QString m_path;
    DataProtection m_protection;
    std::map<QString, Entry> m_entries;
};

} // namespace lumivane
