#pragma once

#include <QString>

#include <memory>
#include <optional>

struct sqlite3;

namespace lumivane::devbackend {

struct User
{
    qint64 id = 0;
    QString slug;
    QString name;
    QString email;
    QString role;
    std::optional<QString> avatar;
    QString createdAt; // ISO 8601, UTC
};

// Accounts in one SQLite file. Passwords are kept only as Argon2id hashes and session tokens
// only as BLAKE2b digests, so the file gives away neither.
class UserStore
{
public:
    ~UserStore();
    UserStore(const UserStore &) = delete;
    UserStore &operator=(const UserStore &) = delete;

    // Opens or creates the file; an error text that names the file when it cannot be used.
    static std::unique_ptr<UserStore> open(const QString &path, QString *error);

    enum class CreateResult { Created, EmailTaken, Failed };
    CreateResult createUser(const QString &name, const QString &email, const QString &password, User *created);

    // The user whose e-mail (case-insensitive) and password match. Takes about as long whether
    // or not the address exists, so timing does not reveal accounts.
    std::optional<User> authenticate(const QString &email, const QString &password);
    bool emailExists(const QString &email);

    // A new random bearer token for the user ("<id>|<48 letters and digits>").
    std::optional<QString> issueToken(qint64 userId);
    std::optional<User> userForToken(const QString &token);
    // Removes the user and every token of theirs.
    bool deleteUser(qint64 userId);

    QString lastError() const;

private:
    explicit UserStore(sqlite3 *db);
    std::optional<User> findUser(const char *sql, const QString &key, QString *passwordHash = nullptr);
    QString uniqueSlug(const QString &name);

    sqlite3 *m_db = nullptr;
};

// "Ann Lee" -> "ann-lee": lower-case letters and digits joined by single dashes.
QString slugify(const QString &name);

// Hex BLAKE2b-256 digest; equal texts give equal digests.
QByteArray tokenDigest(const QByteArray &token);
// Compares two secrets in time independent of where they differ.
bool secretsEqual(const QByteArray &a, const QByteArray &b);

} // namespace lumivane::devbackend
