// The daemon's socket side in this process, where its own objects and files can be looked at: the
// socket's directory, peers that never read, and connections it turns away. No tunnel is started.
#include "daemon_server.h"
#include "tunnel_manager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace lumivane::tunneld;

namespace {

// A raw client that can stop reading, which no Qt socket does.
int connectRaw(const QString &path)
{
    // Non-blocking, because the server shares this thread: a call that waited here would also stop
    // the event loop that has to serve it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The copy stops one byte short of sun_path, so the zeroed structure keeps a terminating zero;
    // a longer path is cut off. On success the caller owns the descriptor.
    memcpy(address.sun_path, bytes.constData(), std::min<size_t>(bytes.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Every test gets a new manager and server from init(), on one temporary directory. The server
// works only while the event loop runs, so the tests pump it, through processEvents, the QTRY
// macros or qWait, wherever they expect a reaction.
class TunneldServerTest : public QObject
{
    Q_OBJECT
private slots:
    // A failure here makes Qt Test skip the test functions. Changing the directory's group below
    // is one step that relies on root.
    void initTestCase() { QVERIFY2(geteuid() == 0, "the server tests need root (socket ownership)"); }

    void init()
    {
        QVERIFY(m_dir.isValid());
        ManagerOptions managerOptions;
        managerOptions.stateDirectory = m_dir.filePath(QStringLiteral("state"));
        // At most nine characters, within Linux's limit of 15 for an interface name: process
        // 1234567 gives lvs234567.
        managerOptions.interfaceName = QStringLiteral("lvs%1").arg(QCoreApplication::applicationPid() % 1000000);
        m_manager = std::make_unique<TunnelManager>(managerOptions);
        ServerOptions serverOptions;
        serverOptions.socketPath = m_dir.filePath(QStringLiteral("run/tunneld.sock"));
        serverOptions.groupName = QStringLiteral("root");
        m_server = std::make_unique<DaemonServer>(serverOptions, m_manager.get());
    }

    void cleanup()
    {
        // The server was given a plain pointer to the manager, so it goes first.
        m_server.reset();
        m_manager.reset();
        // The temporary directory outlives each test. If run stayed behind, the mkdir in the
        // directory test would fail with EEXIST.
        QDir(m_dir.filePath(QStringLiteral("run"))).removeRecursively();
    }

    // A directory made earlier by someone else (a unit file, a script) is ours once we listen in it.
    void socketDirectoryAlwaysGetsOwnerAndMode()
    {
        const QByteArray run = QFile::encodeName(m_dir.filePath(QStringLiteral("run")));
        QCOMPARE(mkdir(run.constData(), 0755), 0);
        // The umask can take bits away from mkdir's mode; chmod makes the starting mode exactly
        // 0755.
        QCOMPARE(chmod(run.constData(), 0755), 0);
        // Starts with a group other than 0, so the group check below passes only if listen()
        // changed it.
        QCOMPARE(chown(run.constData(), 0, 65534), 0);
        const QString error = m_server->listen();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        struct stat info
        {};
        QCOMPARE(stat(run.constData(), &info), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
        // one fails the comparison too.
        QCOMPARE(info.st_mode & 07777, mode_t(0750));
        QCOMPARE(info.st_uid, uid_t(0));
        QCOMPARE(info.st_gid, gid_t(0));
        QCOMPARE(stat(QFile::encodeName(m_dir.filePath(QStringLiteral("run/tunneld.sock"))).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0660));
    }

    void peerThatNeverReadsIsDropped()
    {
        QVERIFY(m_server->listen().isEmpty());
        const QString path = m_dir.filePath(QStringLiteral("run/tunneld.sock"));
        const int fd = connectRaw(path);
        QVERIFY(fd >= 0);
        // Far more answers than the socket buffers and the cap hold together.
        QByteArray requests;
        // One batch is 30,890 bytes: 28 fixed bytes in each of 1000 lines, plus 2,890 digits for
        // the ids. The 8 MiB limit below is therefore reached after about 272 full batches.
        for (int id = 0; id < 1000; ++id)
            requests += "{\"id\":" + QByteArray::number(id) + ",\"op\":\"currentStage\"}\n";
        qsizetype sent = 0;
        bool dropped = false;
        QDeadlineTimer deadline(20000);
        while (!dropped && sent < 8 * 1024 * 1024 && !deadline.hasExpired()) {
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that
            // would end the test program.
            const ssize_t n = send(fd, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            // A full buffer gives EAGAIN, which is no drop: the loop goes on and lets the server
            // work.
            dropped = n < 0 && (errno == EPIPE || errno == ECONNRESET);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Closed before the check, since a failing QVERIFY2 returns from the function at once.
        close(fd);
        QVERIFY2(dropped, qPrintable(QStringLiteral("still connected after %1 bytes of requests").arg(sent)));
        // Everyone else goes on being served.
        QLocalSocket other;
        other.connectToServer(path);
        QVERIFY(other.waitForConnected(2000));
        other.write("{\"id\":1,\"op\":\"currentStage\"}\n");
        QTRY_VERIFY(other.canReadLine());
        QCOMPARE(other.readLine(), QByteArray("{\"id\":1,\"ok\":true,\"stage\":\"disconnected\"}\n"));
    }

    void refusedConnectionsAreFreedAtOnce()
    {
        QVERIFY(m_server->listen().isEmpty());
        const QString path = m_dir.filePath(QStringLiteral("run/tunneld.sock"));
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        // Counts the socket objects below the server in the object tree, so a connection that was
        // closed but not deleted still shows.
        const auto serverSockets = [this] { return m_server->findChildren<QLocalSocket *>().size(); };
        // The server runs on this thread: connect without blocking and let the loop accept.
        for (int i = 0; i < 64; ++i) {
            clients.push_back(std::make_unique<QLocalSocket>());
            clients.back()->connectToServer(path);
            QTRY_COMPARE(serverSockets(), i + 1);
        }
        for (int i = 0; i < 20; ++i) {
            QLocalSocket extra;
            extra.connectToServer(path);
            QTRY_COMPARE(extra.state(), QLocalSocket::UnconnectedState); // turned away
        }
        // Gives late deletions and disconnects time to happen before the final count.
        QTest::qWait(50);
        QCOMPARE(serverSockets(), 64);
        for (const auto &client : clients)
            QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<TunnelManager> m_manager;
    std::unique_ptr<DaemonServer> m_server;
};

QTEST_GUILESS_MAIN(TunneldServerTest)
#include "tst_tunneld_server.moc"
