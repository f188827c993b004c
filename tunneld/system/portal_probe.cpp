/*
 * Sends one HTTP GET over a non-blocking TCP socket and reports the status number of the answer.
 * fetch() does the whole exchange on the calling thread: mark, connect, send, read, with waitFor()
 * sleeping between the steps until one shared deadline. fetchPortalProbe() hands fetch() to
 * runBlocking and takes the result back through a shared object. Whatever fails on the way gives
 * the default answer, with reached false and status 0.
 */
#include "system/portal_probe.h"
#include "system/marked_lookup.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumivane::tunneld {
namespace {

// Waits for `events` on `fd` until `deadline`; false on a timeout or an error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    // The time left is worked out anew on each round, so a poll cut short by a signal waits only
    // for what remains.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions: 0.7 ms left counts as 0 and so as a timeout. A negative number
        // must not get to poll, which would take it as no limit at all.
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, int(left.count()));
        // A hang-up counts as ready, so that the next recv can still take what came before it.
        if (ready > 0)
            return (entry.revents & (events | POLLHUP)) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

PortalProbeAnswer fetch(const QHostAddress &address, quint16 port, const QByteArray &host, const QByteArray &path, quint32 mark,
                        std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {};
    // unique_ptr wants a pointer, so the descriptor sits in an int on the heap; the deleter closes
    // the socket and frees the int on every return below.
    const std::unique_ptr<int, void (*)(int *)> closer(new int(fd), [](int *p) {
        ::close(*p);
        delete p;
    });
    // Without its mark the probe could go through the tunnel and tell about the wrong network, so
    // it ends here instead.
    if (mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return {};
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto *target = reinterpret_cast<sockaddr_in6 *>(&storage);
        target->sin6_family = AF_INET6;
        target->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), target->sin6_addr.s6_addr);
        length = sizeof *target;
    } else {
        auto *target = reinterpret_cast<sockaddr_in *>(&storage);
        target->sin_family = AF_INET;
        target->sin_port = htons(port);
        target->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *target;
    }
    // EINPROGRESS is the usual answer of a non-blocking socket: the connection goes on in the
    // background.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 && errno != EINPROGRESS)
        return {};
    if (!waitFor(fd, POLLOUT, deadline))
        return {};
    // A socket also turns writable when its connection failed; SO_ERROR tells the two apart.
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0)
        return {};
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                               "\r\nUser-Agent: lumivane-tunneld\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    qsizetype sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a closed connection an EPIPE error here, where SIGPIPE could end the
        // daemon.
        const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return {};
        } else {
            return {};
        }
    }
    // The status line is all we read: "HTTP/1.x NNN ...".
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < 1024) {
        // A timeout does not discard the bytes already read: they still go to the check below.
        if (!waitFor(fd, POLLIN, deadline))
            break;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            answer.append(buffer, n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    // "HTTP/1.1 204 No Content\r\n" gives the words HTTP/1.1, 204, No and Content. With no newline
    // indexOf is -1 and left(-1) is empty, so a status line cut short is not accepted.
    const QList<QByteArray> words = answer.left(answer.indexOf('\n')).simplified().split(' ');
    if (words.size() < 2 || !words[0].startsWith("HTTP/1."))
        return {};
    bool number = false;
    const int status = words[1].toInt(&number);
    if (!number || status < 100 || status > 999)
        return {};
    return {true, status};
}

} // namespace

QCoro::Task<PortalProbeAnswer> fetchPortalProbe(QHostAddress address, quint16 port, QByteArray host, QByteArray path, quint32 mark,
                                                std::chrono::milliseconds limit)
{
    auto answer = std::make_shared<PortalProbeAnswer>();
    // The work holds copies of the arguments and of the shared pointer, so it does not lean on the
    // coroutine's frame while it runs on another thread.
    std::function<void()> work = [=] { *answer = fetch(address, port, host, path, mark, limit); };
    co_await runBlocking(std::move(work));
    co_return *answer;
}

} // namespace lumivane::tunneld
