/*
 * Seals with libsodium's secretbox under a key that is rebuilt for each call and not stored.
 * protect() lets key() create the secret file when none can be read, while unprotect() only reads
 * it. key() hashes the secret with the machine and user ids, and its caller wipes the result after
 * use. A sealed value is the nonce, then the authentication tag and the ciphertext, so it carries
 * what unprotect() needs besides the key.
 */
#include "app/platform/data_protection.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivane {
namespace {

constexpr int kSecretSize = 32;

bool sodiumReady()
{
    // sodium_init() gives 0 the first time and 1 when already done; only a negative result is a
    // failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<QByteArray> readSecret(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // One byte more than a secret holds, so that a longer file shows up as 33 bytes read and is
    // refused like a short one.
    QByteArray secret(kSecretSize + 1, Qt::Uninitialized);
    const ssize_t n = ::read(fd, secret.data(), secret.size());
    ::close(fd);
    if (n != kSecretSize)
        return std::nullopt;
    secret.truncate(kSecretSize);
    return secret;
}

// Makes the secret whole in a temporary file and links it into place, so that a crash or a full
// disk never leaves a short secret under the real name; the link fails if another process was
// first, and then its secret is the one used. A secret file of the wrong size never yielded a key,
// so nothing was sealed with it and it is replaced.
bool createSecret(const QString &path, QString *why)
{
    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(dir);
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".tmp-") + QString::number(::getpid()));
    auto failed = [&](const char *what) {
        // Taken first, since the calls below may change errno.
        const int error = errno;
        *why = QStringLiteral("cannot %1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error)));
        ::unlink(temporary.constData());
        return false;
    };
    ::unlink(temporary.constData()); // left by an earlier crash of a process with the same id
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed("create");
    QByteArray fresh(kSecretSize, Qt::Uninitialized);
    randombytes_buf(fresh.data(), fresh.size());
    const bool written = ::write(fd, fresh.constData(), fresh.size()) == kSecretSize && ::fsync(fd) == 0;
    sodium_memzero(fresh.data(), fresh.size());
    if (!written) {
        ::close(fd);
        return failed("write");
    }
    ::close(fd);
    struct stat existing;
    if (::stat(target.constData(), &existing) == 0 && existing.st_size != kSecretSize)
        ::unlink(target.constData());
    // link() does not replace an existing name, as rename() would; EEXIST means a secret is
    // already there, and the caller reads that one.
    if (::link(temporary.constData(), target.constData()) != 0 && errno != EEXIST)
        return failed("create");
    ::unlink(temporary.constData());
    // The new name is durable only once the folder is synced.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

DataProtection::DataProtection(QString secretDirectory, QByteArray machineId)
    : m_secretPath(secretDirectory + QStringLiteral("/store.secret")),
      m_machineId(machineId.isEmpty() ? QSysInfo::machineUniqueId() : std::move(machineId))
{}

std::optional<QByteArray> DataProtection::key(bool create, QString *error) const
{
    auto fail = [error](const QString &why) -> std::optional<QByteArray> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!sodiumReady())
        return fail(QStringLiteral("the encryption library could not start"));
    auto secret = readSecret(m_secretPath);
    if (!secret && create) {
        QString why;
        if (!createSecret(m_secretPath, &why))
            return fail(why);
        // Read back from the file rather than handed over by createSecret(), so that processes
        // racing to create it end up with the same secret.
        secret = readSecret(m_secretPath);
    }
    if (!secret)
        return fail(QStringLiteral("no readable key in %1").arg(m_secretPath));

    // key = BLAKE2b(secret; context, machine id, user id)
    const QByteArray context = QByteArrayLiteral("lumivane-store-v1\0") + m_machineId + '\0' + QByteArray::number(::getuid());
    // The null bytes around the machine id keep the parts of the context apart: without them, id
    // "a1" with user 0 and id "a" with user 10 would both end in "a10" and share a context.
    QByteArray derived(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(derived.data()), derived.size(),
                       reinterpret_cast<const unsigned char *>(context.constData()), context.size(),
                       reinterpret_cast<const unsigned char *>(secret->constData()), secret->size());
    sodium_memzero(secret->data(), secret->size());
    return derived;
}

std::optional<QByteArray> DataProtection::protect(const QByteArray &plain, QString *error) const
{
    auto k = key(true, error);
    if (!k)
        return std::nullopt;
    // 24 bytes of nonce, 16 of tag, then the text: 5 plain bytes seal to 45.
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data());
    // A nonce must not repeat under one key; at 24 random bytes a repeat is negligible.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(plain.constData()),
                          plain.size(), nonce, reinterpret_cast<const unsigned char *>(k->constData()));
    sodium_memzero(k->data(), k->size());
    return sealed;
}

std::optional<QByteArray> DataProtection::unprotect(const QByteArray &sealed) const
{
    // Keeps the plain size below from going negative; exactly 40 bytes passes, being the length of
    // a sealed empty value.
    if (sealed.size() < int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return std::nullopt;
    // No secret is created here: a new one could not open a value sealed earlier.
    auto k = key(false, nullptr);
    if (!k)
        return std::nullopt;
    QByteArray plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, Qt::Uninitialized);
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    // The tag is checked before decrypting: changed bytes or a different key give a nonzero
    // result.
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
                                              nonce + crypto_secretbox_NONCEBYTES, sealed.size() - crypto_secretbox_NONCEBYTES,
                                              nonce, reinterpret_cast<const unsigned char *>(k->constData()));
    sodium_memzero(k->data(), k->size());
    if (rc != 0)
        return std::nullopt;
    return plain;
}

} // namespace lumivane
