#pragma once

// What the manager's files share: its log category and a few small helpers. Not for outside
// tunnel/.

#include "service/daemon_error.h"

#include <QByteArray>
#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

#include <sys/socket.h>

Q_DECLARE_LOGGING_CATEGORY(lcTunnel)

namespace lumivane::tunneld {

inline qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

inline QByteArray keyBytes(const QString &base64)
{
    return QByteArray::fromBase64(base64.toLatin1());
}

inline QString familyName(int family)
{
    return family == AF_INET6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
}

// The queue has no place left for the requester.
DaemonError lineFull();

// Client-supplied text bound for the log: one line, bounded, no key material.
QString loggable(const QString &text, qsizetype limit);

} // namespace lumivane::tunneld
