/*
 * Opens or creates an SQLite database of accounts and answers sign-up, sign-in and token requests
 * from it. open() comes first: it checks the schema version, creates the tables and hands over a
 * store that owns the connection. Lookups by slug, e-mail or id go through findUser, and readUser
 * turns rows into User values, relying on the column order in kUserColumns. A token leaves
 * issueToken as plain text, and userForToken finds it again by recomputing its digest.
 */
#include "user_store.h"

#include <QDateTime>
#include <QFile>

#include <sodium.h>
#include <sqlite3.h>

namespace lumivane::devbackend {
namespace {

constexpr int kSchemaVersion = 1;

// Run at each successful open, hence IF NOT EXISTS. NOCASE on email makes both its UNIQUE rule and
// lookups by email ignore ASCII case.
const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  avatar TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL);
)sql";

// One prepared statement, finalised on scope exit. Values are bound, never spliced into SQL.
class Statement
{
public:
    // m_ok keeps the first failure: after it the binds do nothing and step() answers SQLITE_ERROR,
    // so callers can chain binds and check only the step. A failed prepare leaves m_stmt null,
    // which sqlite3_finalize accepts.
    Statement(sqlite3 *db, const char *sql) { m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_ok; }
    Statement &bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, since utf8 is gone before the statement is
        // stepped.
        m_ok = m_ok && sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement &bind(int index, qint64 value)
    {
        m_ok = m_ok && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
        return *this;
    }
    int step() { return m_ok ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    QString text(int column) const
    {
        const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        return value ? QString::fromUtf8(value, sqlite3_column_bytes(m_stmt, column)) : QString();
    }
    bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    qint64 integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

private:
    sqlite3_stmt *m_stmt = nullptr;
    bool m_ok = false;
};

QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Salt and cost limits are part of the returned ASCII string, so hashing one password twice gives
// different texts and comparing needs crypto_pwhash_str_verify. Empty when hashing fails, for
// instance for lack of memory.
QByteArray hashPassword(const QString &password)
{
    const QByteArray utf8 = password.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, utf8.constData(), quint64(utf8.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};
    return QByteArray(hash);
}

bool passwordMatches(const QByteArray &hash, const QString &password)
{
    const QByteArray utf8 = password.toUtf8();
    return crypto_pwhash_str_verify(hash.constData(), utf8.constData(), quint64(utf8.size())) == 0;
}

// A hash of no real password, checked when the e-mail is unknown so that both cases cost the same.
const QByteArray &decoyHash()
{
    // Made by hashPassword, so it carries the same cost limits as stored hashes; verification
    // reads them from the hash itself.
    static const QByteArray hash = hashPassword(QStringLiteral("decoy password of no account"));
    return hash;
}

User readUser(const Statement &row)
{
    User user;
    user.id = row.integer(0);
    user.slug = row.text(1);
    user.name = row.text(2);
    user.email = row.text(3);
    user.role = row.text(4);
    if (!row.isNull(5))
        user.avatar = row.text(5);
    user.createdAt = row.text(6);
    return user;
}

constexpr const char *kUserColumns = "id, slug, name, email, role, avatar, created_at";

} // namespace

// Decomposition splits an accented letter into base letter and mark, and the mark is dropped
// without asking for a dash. Other characters only set `dash`, which is written before the next
// kept character, so a run of them gives one dash and trailing ones none: "Zoë  O'Neil!" gives
// "zoe-o-neil". A name with nothing to keep gives "user".
QString slugify(const QString &name)
{
    QString slug;
    bool dash = false;
    for (const QChar c : name.normalized(QString::NormalizationForm_KD).toLower()) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
            if (dash && !slug.isEmpty())
                slug += u'-';
            slug += c;
            dash = false;
        } else if (!c.isMark()) {
            dash = true;
        }
    }
    return slug.isEmpty() ? QStringLiteral("user") : slug.left(60);
}

QByteArray tokenDigest(const QByteArray &token)
{
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(token.constData()), quint64(token.size()),
                       nullptr, 0);
    return QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex();
}

bool secretsEqual(const QByteArray &a, const QByteArray &b)
{
    // Digests of equal length, so the comparison neither stops early nor depends on the lengths.
    const QByteArray da = tokenDigest(a), db = tokenDigest(b);
    return sodium_memcmp(da.constData(), db.constData(), size_t(da.size())) == 0;
}

UserStore::UserStore(sqlite3 *db) : m_db(db) {}

UserStore::~UserStore()
{
    sqlite3_close(m_db);
}

std::unique_ptr<UserStore> UserStore::open(const QString &path, QString *error)
{
    auto fail = [&](const QString &reason) {
        if (error)
            *error = QStringLiteral("users database %1: %2").arg(path, reason);
        return nullptr;
    };
    // Asked before sqlite3_open_v2, which creates a missing file; the permissions below are set
    // only on a new one.
    const bool existed = QFile::exists(path);
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it carries the message and
        // still has to be closed.
        const QString reason = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
        sqlite3_close(db);
        return fail(QStringLiteral("cannot be opened (%1); check the path and its permissions").arg(reason));
    }
    // From here the store owns the connection, so each failing return below closes it too.
    std::unique_ptr<UserStore> store(new UserStore(db));
    sqlite3_busy_timeout(db, 2000);
    // The first real read tells whether this is an SQLite file at all.
    int version = -1;
    {
        Statement stmt(db, "PRAGMA user_version");
        if (stmt.step() == SQLITE_ROW)
            version = int(stmt.integer(0));
    }
    if (version < 0)
        return fail(QStringLiteral("is not a usable SQLite file (%1); give a new file name").arg(store->lastError()));
    // SQLite reports 0 for a file whose version was never set, so 0 and 1 go on to the setup while
    // 2 is refused before anything is written.
    if (version != 0 && version != kSchemaVersion)
        return fail(QStringLiteral("has schema version %1, this program knows %2; give a new file name")
                        .arg(version)
                        .arg(kSchemaVersion));
    char *message = nullptr;
    // foreign_keys holds per connection, so it is set at each open. user_version comes last:
    // sqlite3_exec stops at the first error, so after a failed table creation the old version
    // stands and the next open tries again.
    const QByteArray setup =
        QByteArray("PRAGMA foreign_keys = ON;") + kSchema + "PRAGMA user_version = " + QByteArray::number(kSchemaVersion) + ";";
    if (sqlite3_exec(db, setup.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        const QString reason = QString::fromUtf8(message ? message : "unknown error");
        sqlite3_free(message);
        return fail(QStringLiteral("cannot be set up (%1)").arg(reason));
    }
    if (!existed && path != QLatin1String(":memory:"))
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return store;
}

QString UserStore::lastError() const
{
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

// `where` is spliced into the SQL, so it must be fixed text with its value as ?1; `key` is bound.
// Nothing comes back both when no row matches and when the statement fails, and `passwordHash` is
// then left as it was.
std::optional<User> UserStore::findUser(const char *where, const QString &key, QString *passwordHash)
{
    const QByteArray sql = QByteArray("SELECT ") + kUserColumns + ", password_hash FROM users WHERE " + where;
    Statement stmt(m_db, sql.constData());
    stmt.bind(1, key);
    if (stmt.step() != SQLITE_ROW)
        return std::nullopt;
    if (passwordHash)
        *passwordHash = stmt.text(7);
    return readUser(stmt);
}

bool UserStore::emailExists(const QString &email)
{
    return findUser("email = ?1", email).has_value();
}

QString UserStore::uniqueSlug(const QString &name)
{
    const QString base = slugify(name);
    QString slug = base;
    // A taken "ann-lee" leads to "ann-lee-2", then "ann-lee-3". The number is added after
    // slugify's cut to 60 characters, so the result can be longer.
    for (int n = 2; findUser("slug = ?1", slug); ++n)
        slug = base + u'-' + QString::number(n);
    return slug;
}

UserStore::CreateResult UserStore::createUser(const QString &name, const QString &email, const QString &password, User *created)
{
    // Checked before the costly hash; an address added through another connection in the meantime
    // still meets the UNIQUE rule at the insert.
    if (emailExists(email))
        return CreateResult::EmailTaken;
    const QByteArray hash = hashPassword(password);
    if (hash.isEmpty())
        return CreateResult::Failed;
    Statement stmt(m_db,
                   "INSERT INTO users(slug, name, email, password_hash, role, created_at) VALUES(?1, ?2, ?3, ?4, 'user', ?5)");
    stmt.bind(1, uniqueSlug(name)).bind(2, name).bind(3, email).bind(4, QString::fromLatin1(hash)).bind(5, nowText());
    const int rc = stmt.step();
    if (rc == SQLITE_CONSTRAINT)
        return CreateResult::EmailTaken;
    if (rc != SQLITE_DONE)
        return CreateResult::Failed;
    // Read back so that `created` holds what the database stored, its new id included. The id is
    // bound as text, which SQLite converts for the INTEGER column.
    const std::optional<User> user = findUser("id = ?1", QString::number(sqlite3_last_insert_rowid(m_db)));
    if (!user)
        return CreateResult::Failed;
    if (created)
        *created = *user;
    return CreateResult::Created;
}

std::optional<User> UserStore::authenticate(const QString &email, const QString &password)
{
    QString hash;
    const std::optional<User> user = findUser("email = ?1", email, &hash);
    if (!user) {
        passwordMatches(decoyHash(), password);
        return std::nullopt;
    }
    if (!passwordMatches(hash.toLatin1(), password))
        return std::nullopt;
    return user;
}

std::optional<QString> UserStore::issueToken(qint64 userId)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray secret(48, Qt::Uninitialized);
    // sizeof counts the closing zero byte, hence the minus one: 62 choices, each equally likely.
    for (char &c : secret)
        c = alphabet[randombytes_uniform(sizeof alphabet - 1)];
    // The number before the bar is only a visible label; the secret part alone is unguessable.
    const QByteArray token = QByteArray::number(randombytes_uniform(90) + 10) + '|' + secret;
    Statement stmt(m_db, "INSERT INTO tokens(digest, user_id, created_at) VALUES(?1, ?2, ?3)");
    // The digest covers the whole token, label and bar included, and the plain text is not stored.
    // An unknown `userId` breaks the foreign key and gives nothing.
    stmt.bind(1, QString::fromLatin1(tokenDigest(token))).bind(2, userId).bind(3, nowText());
    if (stmt.step() != SQLITE_DONE)
        return std::nullopt;
    return QString::fromLatin1(token);
}

std::optional<User> UserStore::userForToken(const QString &token)
{
    if (token.isEmpty())
        return std::nullopt;
    const QByteArray sql =
        QByteArray("SELECT ") + kUserColumns + " FROM users WHERE id = (SELECT user_id FROM tokens WHERE digest = ?1)";
    Statement stmt(m_db, sql.constData());
    stmt.bind(1, QString::fromLatin1(tokenDigest(token.toUtf8())));
    if (stmt.step() != SQLITE_ROW)
        return std::nullopt;
    return readUser(stmt);
}

bool UserStore::deleteUser(qint64 userId)
{
    // Tokens go first, so if the second statement fails the account remains but its sessions are
    // gone. An id with no rows counts as deleted, since such a DELETE also ends in SQLITE_DONE.
    Statement tokens(m_db, "DELETE FROM tokens WHERE user_id = ?1");
    tokens.bind(1, userId);
    if (tokens.step() != SQLITE_DONE)
        return false;
    Statement user(m_db, "DELETE FROM users WHERE id = ?1");
    user.bind(1, userId);
    return user.step() == SQLITE_DONE;
}

} // namespace lumivane::devbackend
