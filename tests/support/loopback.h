#pragma once

#include <QCoreApplication>
#include <QString>

namespace lumivane::test {

// A loopback address of this test process's own, ending in `host` (1 to 254). Nodes answer on a
// port the client cannot be told (5000), so test programs that run at once (several checkouts on
// one machine, ctest -j) would take each other's: the middle two bytes come from the process id,
// never 0.0, so 127.0.0.1 and its neighbours stay free for everything else.
inline QString loopbackAddress(int host)
{
    const qint64 slot = QCoreApplication::applicationPid() % (254 * 256);
    return QStringLiteral("127.%1.%2.%3").arg(slot / 256 + 1).arg(slot % 256).arg(host);
}

} // namespace lumivane::test
