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
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<QByteArray> readSecret(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QByteArray secret(kSecretSize + 1, Qt::Uninitialized);
    const ssize_t n = ::read(fd, secret.data(), secret.size());
    ::close(fd);
    if (n != kSecretSize)
        return std::nullopt;
    secret.truncate(kSecretSize);
    return secret;
}

} // namespace

DataProtection::DataProtection(QString secretDirectory, QByteArray machineId)
    : m_secretPath(secretDirectory + QStringLiteral("/store.secret")),
      m_machineId(machineId.isEmpty() ? QSysInfo::machineUniqueId() : std::move(machineId))
{
}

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
        QDir().mkpath(QFileInfo(m_secretPath).absolutePath());
        const int fd = ::open(QFile::encodeName(m_secretPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            QByteArray fresh(kSecretSize, Qt::Uninitialized);
            randombytes_buf(fresh.data(), fresh.size());
            const bool written = ::write(fd, fresh.constData(), fresh.size()) == kSecretSize;
            ::fsync(fd);
            ::close(fd);
            if (!written)
                return fail(QStringLiteral("cannot write %1").arg(m_secretPath));
        } else if (errno != EEXIST) {
            return fail(QStringLiteral("cannot create %1: %2").arg(m_secretPath, QString::fromLocal8Bit(std::strerror(errno))));
        }
        secret = readSecret(m_secretPath);
    }
    if (!secret)
        return fail(QStringLiteral("no readable key in %1").arg(m_secretPath));

    // key = BLAKE2b(secret; context, machine id, user id)
    const QByteArray context = QByteArrayLiteral("lumivane-store-v1\0") + m_machineId + '\0' + QByteArray::number(::getuid());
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
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(plain.constData()),
                          plain.size(), nonce, reinterpret_cast<const unsigned char *>(k->constData()));
    sodium_memzero(k->data(), k->size());
    return sealed;
}

std::optional<QByteArray> DataProtection::unprotect(const QByteArray &sealed) const
{
    if (sealed.size() < int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return std::nullopt;
    auto k = key(false, nullptr);
    if (!k)
        return std::nullopt;
    QByteArray plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, Qt::Uninitialized);
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                              sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                              reinterpret_cast<const unsigned char *>(k->constData()));
    sodium_memzero(k->data(), k->size());
    if (rc != 0)
        return std::nullopt;
    return plain;
}

} // namespace lumivane
