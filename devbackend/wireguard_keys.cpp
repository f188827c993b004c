/*
 * Makes X25519 key pairs with libsodium, derives public keys from private ones, and converts raw
 * keys to and from base64 text.
 */
#include "wireguard_keys.h"

#include <sodium.h>

namespace lumivane::devbackend {

WireGuardKeyPair generateKeyPair()
{
    QByteArray secret(crypto_scalarmult_SCALARBYTES, Qt::Uninitialized);
    randombytes_buf(secret.data(), size_t(secret.size()));
    // Clamped so that the stored key is the one WireGuard itself would show for it.
    secret[0] = char(quint8(secret[0]) & 248);
    // Clears the top bit and sets the one below it, so 0xFF becomes 0x7F and 0x00 becomes 0x40.
    secret[31] = char((quint8(secret[31]) & 127) | 64);
    return {secret, *publicKeyOf(secret)};
}

std::optional<QByteArray> publicKeyOf(const QByteArray &privateKey)
{
    if (privateKey.size() != crypto_scalarmult_SCALARBYTES)
        return std::nullopt;
    QByteArray pub(crypto_scalarmult_BYTES, Qt::Uninitialized);
    if (crypto_scalarmult_base(reinterpret_cast<unsigned char *>(pub.data()),
                               reinterpret_cast<const unsigned char *>(privateKey.constData())) != 0)
        return std::nullopt;
    return pub;
}

QString keyToText(const QByteArray &key)
{
    return QString::fromLatin1(key.toBase64());
}

std::optional<QByteArray> keyFromText(const QString &text)
{
    // Trimming lets a key read with its line end pass; any other character outside base64 refuses
    // the whole text instead of being skipped.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace lumivane::devbackend
