/*
 * Resolves host names through given resolvers over sockets that carry a mark, so that the queries
 * go around the tunnel. machineResolvers and outsideResolvers pick resolvers out of resolv.conf
 * files; lookUpMarked takes a route with resolvers and mark and runs the blocking lookUp on a
 * worker thread. lookUp drives c-ares with its own select loop until the callback reports or the
 * time is up. Coroutine and worker share the result, so either may end first.
 */
#include "system/marked_lookup.h"

#include <QFile>

#include <QObject>
#include <QThread>

#include <qcoro/qcorosignal.h>

#include <ares.h>
#include <arpa/inet.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

namespace lumivane::tunneld {
namespace {

struct Answer
{
    bool done = false;
    QList<QHostAddress> addresses;
};

// Runs inside a c-ares call on the looking-up thread, so Answer needs no lock. done is set on
// failure too, or the loop in lookUp would wait out its limit.
void collect(void *argument, int status, int, ares_addrinfo *result)
{
    auto *answer = static_cast<Answer *>(argument);
    answer->done = true;
    if (status != ARES_SUCCESS || !result)
        return;
    for (const ares_addrinfo_node *node = result->nodes; node; node = node->ai_next) {
        QHostAddress address(node->ai_addr);
        if (!address.isNull() && !answer->addresses.contains(address))
            answer->addresses << address;
    }
    ares_freeaddrinfo(result);
}

int markSocket(ares_socket_t socket, int, void *argument)
{
    // A result other than success makes c-ares give up the socket, so a query fails instead of
    // leaving unmarked.
    const quint32 mark = *static_cast<const quint32 *>(argument);
    // Without the mark the query would go into the tunnel, or be refused by the guard.
    return setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? ARES_SUCCESS : -1;
}

// One lookup, blocking, on the calling thread.
QList<QHostAddress> lookUp(const QByteArray &host, const LookupRoute &route, std::chrono::milliseconds limit)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    options.timeout = 1500;
    options.tries = 2;
    char lookups[] = "fb"; // the hosts file, then DNS
    options.lookups = lookups;
    ares_channel channel = nullptr;
    // The mask names the option fields c-ares reads; a field set above without its flag would be
    // ignored.
    if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) != ARES_SUCCESS)
        return {};
    QStringList servers;
    // An IPv6 address needs brackets to part it from the port: 2001:db8::1 becomes
    // [2001:db8::1]:53.
    for (const QHostAddress &resolver : route.resolvers)
        servers << (resolver.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + resolver.toString() + QStringLiteral("]:53")
                                                                        : resolver.toString() + QStringLiteral(":53"));
    // c-ares keeps pointers to mark and answer, so both have to live until ares_destroy has
    // returned.
    quint32 mark = route.mark;
    Answer answer;
    if (ares_set_servers_ports_csv(channel, servers.join(u',').toLatin1().constData()) == ARES_SUCCESS) {
        ares_set_socket_callback(channel, markSocket, &mark);
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        ares_getaddrinfo(channel, host.constData(), nullptr, &hints, collect, &answer);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // An answer from the hosts file can arrive within ares_getaddrinfo itself, and then the
        // loop does not run.
        while (!answer.done && std::chrono::steady_clock::now() < deadline) {
            fd_set reading, writing;
            FD_ZERO(&reading);
            FD_ZERO(&writing);
            const int count = ares_fds(channel, &reading, &writing);
            if (count == 0)
                break;
            // Each wait is at most 200 ms, or less if a retry is due sooner, so the limit is
            // overrun by little. ares_process runs even when no socket is ready, because it also
            // handles the timeouts.
            timeval longest{0, 200000};
            timeval wait{};
            select(count, &reading, &writing, nullptr, ares_timeout(channel, &longest, &wait));
            ares_process(channel, &reading, &writing);
        }
    }
    ares_destroy(channel); // ends a lookup still under way (its callback runs now)
    QList<QHostAddress> ordered;
    // IPv4 goes first, in reverse order: 6a, 4a, 4b becomes 4b, 4a, 6a.
    for (const QHostAddress &address : std::as_const(answer.addresses))
        (address.protocol() == QAbstractSocket::IPv4Protocol ? ordered.prepend(address) : ordered.append(address));
    return ordered;
}

class Finished : public QObject
{
    Q_OBJECT
signals:
    void done();
};

} // namespace

QList<QHostAddress> outsideResolvers(const QByteArray &resolvConf, const QStringList &tunnelDns)
{
    QList<QHostAddress> resolvers;
    for (const QByteArray &line : resolvConf.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2 || words[0] != "nameserver")
            continue;
        QHostAddress address;
        // A resolver on loopback would send its own queries on without our mark.
        if (!address.setAddress(QString::fromLatin1(words[1])) || address.isLoopback() || !address.scopeId().isEmpty())
            continue;
        bool ofTunnel = false;
        for (const QString &dns : tunnelDns)
            ofTunnel = ofTunnel || QHostAddress(dns) == address;
        if (!ofTunnel && !resolvers.contains(address))
            resolvers << address;
    }
    return resolvers;
}

// Order follows the files, and an address found twice keeps its first place. Files that do not
// open are skipped.
QList<QHostAddress> machineResolvers(const QStringList &tunnelDns, const QStringList &files)
{
    QList<QHostAddress> resolvers;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QHostAddress &address : outsideResolvers(file.read(64 * 1024), tunnelDns)) {
            if (!resolvers.contains(address))
                resolvers << address;
        }
    }
    return resolvers;
}

// The calling thread needs an event loop. Even if the work ends before the co_await, its signal
// waits in that loop's queue until the coroutine is suspended, so it is not missed.
QCoro::Task<> runBlocking(std::function<void()> work)
{
    auto finished = std::make_unique<Finished>();
    QThread *worker = QThread::create(std::move(work));
    // Queued to this thread; gone with `finished` should the caller stop waiting.
    QObject::connect(worker, &QThread::finished, finished.get(), &Finished::done);
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    co_await qCoro(finished.get(), &Finished::done);
}

QCoro::Task<QList<QHostAddress>> lookUpMarked(QString host, LookupRoute route, std::chrono::milliseconds limit)
{
    // The worker holds copies and a share of the result, so it can finish after the coroutine is
    // gone. An empty list stands for failure, timeout and no addresses alike.
    auto result = std::make_shared<QList<QHostAddress>>();
    const QByteArray name = host.toUtf8();
    std::function<void()> work = [name, route, limit, result] { *result = lookUp(name, route, limit); };
    co_await runBlocking(std::move(work));
    co_return *result;
}

} // namespace lumivane::tunneld

#include "marked_lookup.moc"
