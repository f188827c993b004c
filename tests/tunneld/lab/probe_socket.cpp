/*
 * Sends one probe over a short-lived socket of either address family, with the optional mark and
 * link applied, and reports the outcome as 0 or an errno.
 */
#include "probe_socket.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int sendProbe(const SocketProbe &probe)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (probe.address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(probe.port);
        // toIPv4Address() gives a number in host order, so it needs htonl; the IPv6 bytes below
        // are already in network order and are copied as they are.
        in->sin_addr.s_addr = htonl(probe.address.toIPv4Address());
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(probe.port);
        const Q_IPV6ADDR bytes = probe.address.toIPv6Address();
        memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof *in6;
    }
    const int fd = socket(storage.ss_family, (probe.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // Mark and link are set before the connect or sendto, because the kernel picks the route at
    // that moment and both take part in the choice.
    if (probe.mark)
        setsockopt(fd, SOL_SOCKET, SO_MARK, &probe.mark, sizeof probe.mark);
    if (!probe.device.isEmpty())
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, probe.device.constData(), socklen_t(probe.device.size()));
    // A silently dropped SYN would otherwise hold the test for minutes.
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result = 0;
    if (probe.tcp) {
        result = ::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0 ? 0 : errno;
    } else {
        const ssize_t sent = ::sendto(fd, probe.payload.constData(), size_t(probe.payload.size()), 0,
                                      reinterpret_cast<sockaddr *>(&storage), length);
        // errno is taken before close(), which may overwrite it.
        result = sent == probe.payload.size() ? 0 : errno;
    }
    ::close(fd);
    return result;
}
