#pragma once

#include <QByteArray>
#include <QHostAddress>

// One packet of a leak test: a UDP datagram or a TCP connect, from a socket that may carry a mark
// or be bound to a link, as the programs whose traffic a test stands for would send it.
struct SocketProbe
{
    QHostAddress address;
    quint16 port = 0;
    bool tcp = false;
    QByteArray payload = QByteArrayLiteral("probe"); // for UDP
    QByteArray device;                               // bound to this link when set
    quint32 mark = 0;
};

// 0, or the errno of the send or connect. A TCP connect gives up after 5 s.
int sendProbe(const SocketProbe &probe);
