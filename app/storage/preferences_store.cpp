/*
 * Keeps two process-wide stores, preferences and documents, each over its own JSON file in the
 * shared storage folder. Both are created on first request, but preferences are loaded at that
 * moment while documents wait for an explicit open(). The write methods are coroutines that finish
 * without suspending, and a StoreError thrown inside one reaches the caller when the task is
 * awaited.
 */
#include "app/storage/preferences_store.h"

#include <memory>

namespace lumivane {
namespace {

std::unique_ptr<PreferencesStore> &preferences()
{
    static std::unique_ptr<PreferencesStore> instance;
    return instance;
}

std::unique_ptr<DocumentStore> &documents()
{
    static std::unique_ptr<DocumentStore> instance;
    return instance;
}

} // namespace

PreferencesStore::PreferencesStore(QString directory) : m_file(std::move(directory), QStringLiteral("preferences.json")) {}

QCoro::Task<PreferencesStore *> PreferencesStore::instance()
{
    if (!preferences()) {
        // The store is published only after load() succeeds. If loading throws, nothing is kept
        // and the next request tries again.
        std::unique_ptr<PreferencesStore> store(new PreferencesStore(storageDirectory()));
        store->m_file.load();
        preferences() = std::move(store);
    }
    co_return preferences().get();
}

// Pointers obtained from instance() before this call are dangling afterwards.
void PreferencesStore::resetInstance()
{
    preferences().reset();
}

std::optional<QString> PreferencesStore::getString(const QString &key) const
{
    const auto v = m_file.value(key);
    // Types are not converted: a stored boolean true reads as absent here, not as "true".
    if (!v || !v->is_string())
        return std::nullopt;
    return QString::fromStdString(v->get<std::string>());
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const
{
    const auto v = m_file.value(key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<QVariant> PreferencesStore::get(const QString &key) const
{
    const auto v = m_file.value(key);
    if (!v)
        return std::nullopt;
    if (v->is_string())
        return QVariant(QString::fromStdString(v->get<std::string>()));
    if (v->is_boolean())
        return QVariant(v->get<bool>());
    if (v->is_array()) {
        QStringList list;
        // Items that are not texts are left out, so ["a", 1, "b"] gives a, b. Numbers, objects and
        // null as the whole value read as absent.
        for (const auto &item : *v)
            if (item.is_string())
                list << QString::fromStdString(item.get<std::string>());
        return QVariant(list);
    }
    return std::nullopt;
}

QCoro::Task<void> PreferencesStore::setString(const QString &key, const QString &value)
{
    m_file.set(key, value.toStdString());
    co_return;
}

QCoro::Task<void> PreferencesStore::setBool(const QString &key, bool value)
{
    m_file.set(key, value);
    co_return;
}

QCoro::Task<void> PreferencesStore::setStringList(const QString &key, const QStringList &value)
{
    // An empty list is stored as an empty array and reads back as an empty list, not as absent.
    Json list = Json::array();
    for (const QString &item : value)
        list.push_back(item.toStdString());
    m_file.set(key, std::move(list));
    co_return;
}

std::optional<std::string> PreferencesStore::getJsonText(const QString &key) const
{
    if (std::optional<std::string> text = m_file.jsonText(key))
        return text;
    // Reached when the entry has no JSON-text form. A plain text is returned as it is; a boolean
    // or a list gives nullopt.
    const auto v = m_file.value(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

QCoro::Task<void> PreferencesStore::setJsonText(const QString &key, std::string text, StoreFile::JsonTextCheck check)
{
    // Protected keys, empty texts and texts with white space at either end are refused whatever
    // `check` says; it governs only the parse.
    m_file.setJsonText(key, std::move(text), check);
    co_return;
}

QCoro::Task<void> PreferencesStore::remove(const QString &key)
{
    m_file.remove(key);
    co_return;
}

QCoro::Task<void> PreferencesStore::clear()
{
    m_file.clear();
    co_return;
}

DocumentStore::DocumentStore(QString directory) : m_file(std::move(directory), QStringLiteral("documents.json")) {}

DocumentStore &DocumentStore::instance()
{
    if (!documents())
        documents().reset(new DocumentStore(storageDirectory()));
    return *documents();
}

void DocumentStore::resetInstance()
{
    documents().reset();
}

QCoro::Task<void> DocumentStore::open()
{
    if (!m_open) {
        m_file.load();
        // Set after load(), so a load that throws leaves the store closed and open() can be tried
        // again.
        m_open = true;
    }
    co_return;
}

// Guards the writes: each save rewrites the whole file from memory, so writing before the load
// would replace the stored documents with the new entry alone.
void DocumentStore::requireOpen() const
{
    if (!m_open)
        throw StoreError(QStringLiteral("the document store %1 is not open").arg(m_file.path()));
}

std::optional<Json> DocumentStore::read(const QString &key) const
{
    // A closed store looks the same as a missing key; isOpen() tells them apart.
    if (!m_open)
        return std::nullopt;
    return m_file.value(key);
}

QCoro::Task<void> DocumentStore::write(const QString &key, Json value)
{
    requireOpen();
    m_file.set(key, std::move(value));
    co_return;
}

QCoro::Task<void> DocumentStore::remove(const QString &key)
{
    requireOpen();
    // Removing an absent key returns without touching the file.
    m_file.remove(key);
    co_return;
}

} // namespace lumivane
