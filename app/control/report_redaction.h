#pragma once

#include <QHostAddress>
#include <QString>

namespace lumivane {

// A problem report is read by people outside the machine: on top of what the debug log already
// keeps out (keys, tokens, passwords), e-mail addresses and public IP addresses go too. Each
// public address becomes a numbered mark ("[public IPv4 1]"), the same number wherever the same
// address appears, so that support can still tell the endpoint from the public IP.
QString redactReport(const QString &text);

// Not loopback, private, link-local, shared (CGNAT), multicast, reserved or unspecified. The
// documentation ranges count as public: they stand for public addresses in examples and tests.
bool isPublicAddress(const QHostAddress &address);

} // namespace lumivane
