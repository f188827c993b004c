#include "app/storage/store_file.h"

#include "app/core/debug_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

// The Windows build has no simdjson: there the tree parser does all the reading, only slower.
#if __has_include(<simdjson.h>)
#include <simdjson.h>
#define LUMIVANE_STORE_SIMDJSON 1
#endif

#include <algorithm>
#include <vector>

namespace lumivane {
namespace {

constexpr int kFormatVersion = 1;

// Entries written by setJsonText take the form {"json": <the text>}. Before the file is parsed,
// their texts are cut out (found with simdjson, which skips over them without building
// anything) and `null` put in their place, so the tree parse only sees the small values.
struct SplitFile
{
    std::string rest;                         // the file with each JSON text replaced by null
    std::map<std::string, std::string> texts; // entry name -> its JSON text
};

#ifndef LUMIVANE_STORE_SIMDJSON
SplitFile splitJsonTexts(const QByteArray &)
{
    return {}; // the tree parse reads the texts as values
}
#else
SplitFile splitJsonTexts(const QByteArray &bytes)
{
    namespace od = simdjson::ondemand;
    SplitFile out;
    if (!bytes.contains("\"json\""))
        return out;
    const simdjson::padded_string padded(bytes.constData(), size_t(bytes.size()));
    std::vector<std::pair<size_t, size_t>> cuts; // [begin, end) in the file
    std::map<std::string, std::string> texts;
    const auto scan = [&]() -> simdjson::error_code {
        od::parser parser;
        od::document doc;
        if (auto e = parser.iterate(padded).get(doc))
            return e;
        od::object top;
        if (auto e = doc.get_object().get(top))
            return e;
        for (auto member : top) {
            od::field field;
            std::string_view name;
            if (auto e = std::move(member).get(field); e || (e = field.unescaped_key().get(name)))
                return e;
            od::object entries;
            if (name != "entries" || field.value().get_object().get(entries))
                continue;
            for (auto entryMember : entries) {
                od::field entryField;
                std::string_view entryName;
                od::object entry;
                if (auto e = std::move(entryMember).get(entryField); e || (e = entryField.unescaped_key().get(entryName)))
                    return e;
                const std::string key(entryName);
                if (entryField.value().get_object().get(entry))
                    continue;
                for (auto formMember : entry) {
                    od::field formField;
                    std::string_view form;
                    if (auto e = std::move(formMember).get(formField); e || (e = formField.unescaped_key().get(form)))
                        return e;
                    if (form != "json")
                        continue;
                    od::value value = formField.value();
                    od::json_type type;
                    if (auto e = value.type().get(type))
                        return e;
                    std::string_view text;
                    od::array array;
                    od::object object;
                    simdjson::error_code e = simdjson::SUCCESS;
                    if (type == od::json_type::array)
                        (e = value.get_array().get(array)) || (e = array.raw_json().get(text));
                    else if (type == od::json_type::object)
                        (e = value.get_object().get(object)) || (e = object.raw_json().get(text));
                    else
                        text = value.raw_json_token();
                    if (e)
                        return e;
                    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos)
                        text.remove_suffix(1);
                    const size_t begin = size_t(text.data() - padded.data());
                    cuts.emplace_back(begin, begin + text.size());
                    texts[key] = std::string(text);
                }
            }
        }
        return simdjson::SUCCESS;
    };
    if (scan() != simdjson::SUCCESS)
        return out; // left to the tree parse, which reads the texts as values
    std::sort(cuts.begin(), cuts.end());
    size_t from = 0;
    for (const auto &[begin, end] : cuts) {
        out.rest.append(bytes.constData() + from, begin - from);
        out.rest.append("null");
        from = end;
    }
    out.rest.append(bytes.constData() + from, size_t(bytes.size()) - from);
    out.texts = std::move(texts);
    return out;
}
#endif

// The file as written: the dumped small entries, with the JSON-text entries spliced in as they
// are inside "entries" (the document's last member, so its closing brace is the one before the
// document's own). Kept as pieces, so that a large text is not copied into one more buffer;
// `glue` holds the short pieces between the texts.
template <class Entries>
std::vector<std::string_view> filePieces(const std::string &dumped, const Entries &entries, std::string &glue)
{
    struct Piece
    {
        const std::string *text; // null: a range of `glue`
        size_t from, size;
    };
    std::vector<Piece> order;
    const size_t close = dumped.size() - 3;
    order.push_back({&dumped, 0, close});
    bool empty = dumped.size() >= 4 && dumped[dumped.size() - 4] == '{';
    for (const auto &[key, entry] : entries) {
        if (entry.jsonText.empty())
            continue;
        const size_t from = glue.size();
        glue += empty ? "\n  " : ",\n  ";
        empty = false;
        glue += Json(key.toStdString()).dump();
        glue += ": {\"json\": ";
        order.push_back({nullptr, from, glue.size() - from});
        order.push_back({&entry.jsonText, 0, entry.jsonText.size()});
        order.push_back({nullptr, glue.size(), 1});
        glue += '}';
    }
    order.push_back({&dumped, close, 3});
    std::vector<std::string_view> pieces;
    for (const Piece &piece : order)
        pieces.emplace_back((piece.text ? *piece.text : glue).data() + piece.from, piece.size);
    return pieces;
}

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

    SplitFile split = splitJsonTexts(bytes);
    const Json doc = split.texts.empty() ? Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false)
                                         : Json::parse(split.rest, nullptr, false);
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
        } else if (stored.is_object() && stored.contains("json")) {
            const auto text = split.texts.find(key);
            entry.jsonText = text != split.texts.end() ? std::move(text->second) : stored["json"].dump();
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
    if (!it->second.jsonText.empty()) {
        // Reading the file skipped over the text without checking all of it: a damaged one reads
        // as absent rather than throwing at whoever asks.
        Json value = Json::parse(it->second.jsonText, nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        return value;
    }
    return it->second.value;
}

std::optional<std::string> StoreFile::jsonText(const QString &key) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.jsonText.empty())
        return std::nullopt;
    return it->second.jsonText;
}

void StoreFile::setJsonText(const QString &key, std::string text, JsonTextCheck check)
{
    // The text goes into the file unchecked by the tree parser: one that is not JSON would make
    // the whole file unreadable.
    const bool bare = !text.empty() && std::string_view(" \t\r\n").find(text.front()) == std::string_view::npos
                      && std::string_view(" \t\r\n").find(text.back()) == std::string_view::npos;
    const auto wellFormed = [&text] {
#ifdef LUMIVANE_STORE_SIMDJSON
        simdjson::dom::parser parser;
        return !parser.parse(simdjson::padded_string(text)).error();
#else
        return Json::accept(text);
#endif
    };
    if (isProtectedKey(key) || !bare || (check == JsonTextCheck::verify && !wellFormed()))
        throw StoreError(QStringLiteral("cannot store \"%1\" in %2: not a plain JSON text").arg(key, m_path));
    Entry entry;
    entry.jsonText = std::move(text);
    replace(key, std::move(entry));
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
    replace(key, std::move(entry));
}

void StoreFile::replace(const QString &key, Entry entry)
{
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
        if (!entry.jsonText.empty())
            continue; // appended below, as it is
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
    const std::string dumped = doc.dump(1);
    std::string glue;
    bool written = file.open(QIODevice::WriteOnly);
    for (const std::string_view piece : filePieces(dumped, entries, glue))
        written = written && file.write(piece.data(), qint64(piece.size())) == qint64(piece.size());
    if (!written)
        throw StoreError(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!file.commit())
        throw StoreError(QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()));
}

} // namespace lumivane
