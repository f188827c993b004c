#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumivane::tunneld {

// The daemon's own files in its root-only folder (the tunnel's record, the target, the kept
// configuration): replaced whole, never torn, readable by root alone.

// Writes `data` beside `path`, 0600 whatever the umask, flushes it to disk and renames it over
// `path`, so that a crash leaves the old file or the new one. Empty, or why it could not.
QString replacePrivateFile(const QString &path, const QByteArray &data);

// Reads at most `limit` bytes of a regular file that belongs to the daemon's user and that nobody
// else may read or write. Nothing when there is no such file, when it is larger than `limit`,
// or when it is shared (`why` then says which).
std::optional<QByteArray> readPrivateFile(const QString &path, qsizetype limit, QString *why = nullptr);

} // namespace lumivane::tunneld
