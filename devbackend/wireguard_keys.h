#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumivane::devbackend {

// A WireGuard (X25519) key pair, raw 32-byte keys.
struct WireGuardKeyPair
{
    QByteArray privateKey;
    QByteArray publicKey;
};

// A fresh key pair: a random clamped scalar and its public point, as WireGuard's own tools make them.
WireGuardKeyPair generateKeyPair();

// The public key of a raw private key; nothing when the key is not 32 bytes.
std::optional<QByteArray> publicKeyOf(const QByteArray &privateKey);

// WireGuard's text form: standard base64 of the 32 bytes (44 characters).
QString keyToText(const QByteArray &key);
std::optional<QByteArray> keyFromText(const QString &text);

} // namespace lumivane::devbackend
