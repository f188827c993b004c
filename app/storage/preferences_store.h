#pragma once

#include "app/storage/store_file.h"

#include <QCoroTask>
#include <QStringList>
#include <QVariant>

namespace lumivane {

// Flat store of texts, booleans and text lists. One instance per process, loaded by the first
// operation that asks for it. Reads answer at once from memory; writes complete when on disk and
// throw StoreError when they cannot be stored.
class PreferencesStore
{
public:
    static QCoro::Task<PreferencesStore *> instance();
    // Drops the instance, so that the next request loads the file again (tests, a changed folder).
    static void resetInstance();

    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    // Text, boolean or text list, whatever is stored.
    std::optional<QVariant> get(const QString &key) const;
    QStringList keys() const { return m_file.keys(); }

    QCoro::Task<void> setString(const QString &key, const QString &value);
    QCoro::Task<void> setBool(const QString &key, bool value);
    QCoro::Task<void> setStringList(const QString &key, const QStringList &value);

    // A large JSON value kept as its text, written and read back byte for byte without escaping
    // (the cached catalogue). Reading also takes a text stored with setString, the earlier form.
    std::optional<std::string> getJsonText(const QString &key) const;
    QCoro::Task<void> setJsonText(const QString &key, std::string text,
                                  StoreFile::JsonTextCheck check = StoreFile::JsonTextCheck::verify);
    QCoro::Task<void> remove(const QString &key);
    QCoro::Task<void> clear();

private:
    explicit PreferencesStore(QString directory);

    StoreFile m_file;
};

// The document store: JSON values in one default container, its own file.
class DocumentStore
{
public:
    static DocumentStore &instance();
    static void resetInstance();

    // Loads the container; opening an open container again is harmless. Throws StoreError.
    QCoro::Task<void> open();
    bool isOpen() const { return m_open; }

    std::optional<Json> read(const QString &key) const;
    QCoro::Task<void> write(const QString &key, Json value);
    QCoro::Task<void> remove(const QString &key);

private:
    explicit DocumentStore(QString directory);
    void requireOpen() const;

    StoreFile m_file;
    bool m_open = false;
};

} // namespace lumivane
