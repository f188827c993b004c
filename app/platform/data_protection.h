#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumivane {

// Seals values at rest for the current user on this machine. On Linux the key is derived from a
// random secret kept in a 0600 file beside the stores, the machine id and the user id; on Windows
// DPAPI seals for the user, with entropy of our own. Either way neither another user nor a copy
// of the files on another machine can open them.
class DataProtection
{
public:
    // `machineId` empty: the machine's own id.
    explicit DataProtection(QString secretDirectory, QByteArray machineId = {});

    // Sealed bytes, or nothing with `error` set when no key can be had.
    std::optional<QByteArray> protect(const QByteArray &plain, QString *error) const;
    // The plain bytes, or nothing when the value was sealed for another user, machine or secret.
    std::optional<QByteArray> unprotect(const QByteArray &sealed) const;

private:
#ifndef Q_OS_WIN
    std::optional<QByteArray> key(bool create, QString *error) const;
#endif

    QString m_secretPath;
    QByteArray m_machineId;
};

} // namespace lumivane
