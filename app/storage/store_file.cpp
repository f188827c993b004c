#include "app/storage/store_file.h"

#include "app/core/debug_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace lumivane {
namespace {

constexpr int kFormatVersion = 1;

} // namespace

bool isProtectedKey(const QString &key)
{
    static const QStringList keys{QStringLiteral("token"),          QStringLiteral("pass"),
                                  QStringLiteral("password"),       QStringLiteral("ikev2_password"),
                                  QStringLiteral("last_wg_config"), QStringLiteral("current_wireguard_config")};
    return keys.contains(key);
}

QString storageDirectory()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return dir + QStringLiteral("/lumivane");
}

StoreFile::StoreFile(QString directory, QString fileName)
    : m_directory(directory), m_path(directory + QLatin1Char('/') + fileName), m_protection(directory)
{}

void StoreFile::load()
{
    if (!QDir().mkpath(m_directory))
        throw StoreError(QStringLiteral("cannot create the storage folder %1").arg(m_directory));
    m_entries.clear();
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError(QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString()));
    const QByteArray bytes = file.readAll();
    file.close();

    const Json doc = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    const bool wellFormed = !doc.is_discarded() && doc.is_object() && doc.contains("entries") && doc["entries"].is_object();
    if (!wellFormed) {
        const QString aside =
            m_path + QStringLiteral(".corrupt-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        const bool moved = QFile::rename(m_path, aside);
        debugLog(QStringLiteral("⚠️ %1 could not be read; %2 and starting empty")
                     .arg(m_path, moved ? QStringLiteral("moved it aside to ") + aside : QStringLiteral("left it in place")));
        return;
    }
    for (const auto &[key, stored] : doc["entries"].items()) {
        Entry entry;
        const QString qkey = QString::fromStdString(key);
        if (stored.is_object() && stored.contains("protected") && stored["protected"].is_string()) {
            entry.sealed = stored["protected"].get<std::string>();
            const auto plain = m_protection.unprotect(QByteArray::fromBase64(QByteArray::fromStdString(entry.sealed)));
            const Json value = plain ? Json::parse(plain->constBegin(), plain->constEnd(), nullptr, false) : Json(nullptr);
            if (plain && !value.is_discarded()) {
                entry.value = value;
            } else {
                // Kept as it is, so that a later write does not lose it; it reads as absent.
                entry.readable = false;
                debugLog(
                    QStringLiteral(
                        "⚠️ The protected value \"%1\" in %2 cannot be opened for this user on this machine; it reads as absent")
                        .arg(qkey, m_path));
            }
        } else if (stored.is_object() && stored.contains("value")) {
            entry.value = stored["value"];
        } else {
            // Perhaps written by a later version: kept as it is for that version, reads as absent.
            debugLog(QStringLiteral("⚠️ Entry \"%1\" in %2 has an unknown form; kept as it is, reads as absent").arg(qkey, m_path));
            entry.readable = false;
            entry.unknown = stored;
        }
        m_entries.emplace(qkey, std::move(entry));
    }
}

std::optional<Json> StoreFile::value(const QString &key) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || !it->second.readable)
        return std::nullopt;
    return it->second.value;
}

QStringList StoreFile::keys() const
{
    QStringList out;
    for (const auto &[key, entry] : m_entries)
        if (entry.readable)
            out << key;
    return out;
}

void StoreFile::set(const QString &key, Json value)
{
    Entry entry;
    if (isProtectedKey(key)) {
        QString error;
        const std::string plain = value.dump();
        const auto sealed = m_protection.protect(QByteArray::fromStdString(plain), &error);
        if (!sealed)
            throw StoreError(QStringLiteral("cannot protect \"%1\": %2").arg(key, error));
        entry.sealed = sealed->toBase64().toStdString();
    }
    entry.value = std::move(value);
    // Changed in place and put back if the file cannot be written: copying every entry on each
    // write would copy the whole cached catalogue for a one-flag change.
    std::optional<Entry> previous;
    if (auto it = m_entries.find(key); it != m_entries.end())
        previous = std::move(it->second);
    m_entries[key] = std::move(entry);
    try {
        save(m_entries);
    } catch (...) {
        if (previous)
            m_entries[key] = std::move(*previous);
        else
            m_entries.erase(key);
        throw;
    }
}

void StoreFile::remove(const QString &key)
{
    auto node = m_entries.extract(key);
    if (node.empty())
        return;
    try {
        save(m_entries);
    } catch (...) {
        m_entries.insert(std::move(node));
        throw;
    }
}

void StoreFile::clear()
{
    save({});
    m_entries.clear();
}

void StoreFile::save(const std::map<QString, Entry> &entries) const
{
    Json stored = Json::object();
    for (const auto &[key, entry] : entries) {
        if (entry.unknown)
            stored[key.toStdString()] = *entry.unknown;
        else if (!entry.sealed.empty())
            stored[key.toStdString()] = Json{{"protected", entry.sealed}};
        else
            stored[key.toStdString()] = Json{{"value", entry.value}};
    }
    const Json doc{{"version", kFormatVersion}, {"entries", std::move(stored)}};

    if (!QDir().mkpath(m_directory))
        throw StoreError(QStringLiteral("cannot create the storage folder %1").arg(m_directory));
    QSaveFile file(m_path);
    const std::string text = doc.dump(1);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        throw StoreError(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()));
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!file.commit())
        throw StoreError(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()));
}

} // namespace lumivane
