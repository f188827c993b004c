// The daemon's socket side in this process, where its own objects and files can be looked at: the
// socket's directory, peers that never read, connections it turns away or closes as idle, and
// other users holding connections. No tunnel is started.
#include "daemon_fixture.h"
#include "service/daemon_server.h"
#include "client/tunnel_daemon_client.h"
#include "tunnel/tunnel_manager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumivane::tunneld;
using namespace std::chrono_literals;

namespace {

const QByteArray kIdleNotice = "{\"event\":\"closing\",\"reason\":\"idle\"}\n";

// A raw client that can stop reading, which no Qt socket does.
int connectRaw(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    memcpy(address.sun_path, bytes.constData(), std::min<size_t>(bytes.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A process of another user, a member of the socket's group (root here), that opens connections,
// asks each for the stage once and keeps them open until the object goes. Its outcomes, one
// letter per connection: 'a' answered, 'u' refused for this user's cap, 't' refused for the cap
// of all members, '?' anything else.
class MemberProcess
{
public:
    MemberProcess(uid_t uid, const QString &socketPath, int connections)
    {
        int results[2];
        int hold[2];
        if (pipe2(results, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return;
        const QByteArray path = QFile::encodeName(socketPath);
        m_pid = fork();
        if (m_pid == 0) {
            // Only raw system calls between fork and _exit.
            close(results[0]);
            close(hold[1]);
            const gid_t member = 0;
            if (setgroups(1, &member) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(10);
            for (int i = 0; i < connections; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                memcpy(address.sun_path, path.constData(), std::min<size_t>(path.size(), sizeof address.sun_path - 1));
                char outcome = '?';
                if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                    const char request[] = "{\"id\":1,\"op\":\"currentStage\"}\n";
                    (void)!write(fd, request, sizeof request - 1);
                    timeval timeout{20, 0}; // only against a hang; an answer comes at once
                    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                    char line[512] = {};
                    size_t length = 0;
                    ssize_t n = 0;
                    while (length < sizeof line - 1 && (length == 0 || line[length - 1] != '\n') &&
                           (n = read(fd, line + length, sizeof line - 1 - length)) > 0)
                        length += size_t(n);
                    if (strstr(line, "\"ok\":true"))
                        outcome = 'a';
                    else if (strstr(line, "from this user"))
                        outcome = 'u';
                    else if (strstr(line, "too many connections"))
                        outcome = 't';
                }
                (void)!write(results[1], &outcome, 1);
            }
            (void)!write(results[1], "\n", 1);
            char byte;
            while (read(hold[0], &byte, 1) > 0) {}
            _exit(0);
        }
        close(results[1]);
        close(hold[0]);
        m_results = results[0];
        m_hold = hold[1];
        fcntl(m_results, F_SETFL, O_NONBLOCK);
    }
    ~MemberProcess()
    {
        if (m_hold >= 0)
            close(m_hold);
        if (m_results >= 0)
            close(m_results);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL); // also when a failed check left it waiting on this process
            waitpid(m_pid, nullptr, 0);
        }
    }
    MemberProcess(const MemberProcess &) = delete;
    MemberProcess &operator=(const MemberProcess &) = delete;

    // True once every connection has its outcome.
    bool finished()
    {
        char buffer[256];
        ssize_t n;
        while (m_results >= 0 && (n = read(m_results, buffer, sizeof buffer)) > 0)
            m_outcomes.append(buffer, n);
        return m_outcomes.endsWith('\n');
    }
    QByteArray outcomes() const { return m_outcomes.chopped(m_outcomes.endsWith('\n') ? 1 : 0); }

private:
    pid_t m_pid = -1;
    int m_results = -1;
    int m_hold = -1;
    QByteArray m_outcomes;
};

// What a stand-in daemon does with the one request it gets on its first connection.
enum class FirstConnection { AnswerIt, CloseAsIdle, CloseSilently };

} // namespace

class TunneldServerTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(geteuid() == 0, "the server tests need root (socket ownership, other users)");
        QLoggingCategory::setFilterRules(QStringLiteral("lumivane.*.debug=false")); // as the daemon runs
        QVERIFY(m_dir.isValid());
        // Members of the socket's group must reach the socket's directory inside.
        QCOMPARE(chmod(QFile::encodeName(m_dir.path()).constData(), 0750), 0);
    }

    void init()
    {
        ManagerOptions managerOptions;
        managerOptions.stateDirectory = m_dir.filePath(QStringLiteral("state"));
        managerOptions.interfaceName = QStringLiteral("lvs%1").arg(QCoreApplication::applicationPid() % 1000000);
        m_manager = std::make_unique<TunnelManager>(managerOptions);
        m_serverOptions = ServerOptions();
        m_serverOptions.socketPath = m_dir.filePath(QStringLiteral("run/tunneld.sock"));
        m_serverOptions.groupName = QStringLiteral("root");
        m_server = std::make_unique<DaemonServer>(m_serverOptions, m_manager.get());
    }

    void cleanup()
    {
        m_server.reset();
        m_manager.reset();
        QDir(m_dir.filePath(QStringLiteral("run"))).removeRecursively();
    }

    // A directory made earlier by someone else (a unit file, a script) is ours once we listen in it.
    void socketDirectoryAlwaysGetsOwnerAndMode()
    {
        const QByteArray run = QFile::encodeName(m_dir.filePath(QStringLiteral("run")));
        QCOMPARE(mkdir(run.constData(), 0755), 0);
        QCOMPARE(chmod(run.constData(), 0755), 0);
        QCOMPARE(chown(run.constData(), 0, 65534), 0);
        const QString error = m_server->listen();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        struct stat info
        {};
        QCOMPARE(stat(run.constData(), &info), 0);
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
        for (int id = 0; id < 1000; ++id)
            requests += "{\"id\":" + QByteArray::number(id) + ",\"op\":\"currentStage\"}\n";
        qsizetype sent = 0;
        bool dropped = false;
        QDeadlineTimer deadline(20000);
        while (!dropped && sent < 8 * 1024 * 1024 && !deadline.hasExpired()) {
            const ssize_t n = send(fd, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            dropped = n < 0 && (errno == EPIPE || errno == ECONNRESET);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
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
        QTest::qWait(50);
        QCOMPARE(serverSockets(), 64);
        for (const auto &client : clients)
            QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    }

    // Members by uid and how many connections each opens, in turn; what each got; and root gets in
    // after all of them, whatever they hold.
    void connectionCaps_data()
    {
        QTest::addColumn<QList<int>>("connections");
        QTest::addColumn<QList<QByteArray>>("outcomes");
        QTest::newRow("one member's runaway, then another member")
            << QList<int>{64, 1} << QList<QByteArray>{QByteArray(8, 'a') + QByteArray(56, 'u'), "a"};
        const QByteArray eight(8, 'a');
        QTest::newRow("members filling their share, root's reserve stays")
            << QList<int>{8, 8, 8, 8, 8, 9, 1} << QList<QByteArray>{eight, eight, eight, eight, eight, eight + "u", "t"};
    }

    void connectionCaps()
    {
        QFETCH(QList<int>, connections);
        QFETCH(QList<QByteArray>, outcomes);
        QVERIFY(m_server->listen().isEmpty());
        const QString path = m_dir.filePath(QStringLiteral("run/tunneld.sock"));
        std::vector<std::unique_ptr<MemberProcess>> members;
        for (qsizetype i = 0; i < connections.size(); ++i) {
            members.push_back(std::make_unique<MemberProcess>(uid_t(65534 - i), path, connections[i]));
            QTRY_VERIFY_WITH_TIMEOUT(members.back()->finished(), 30000);
            QCOMPARE(members.back()->outcomes(), outcomes[i]);
        }
        for (int i = 0; i < 8; ++i) {
            QLocalSocket root;
            root.connectToServer(path);
            QVERIFY(root.waitForConnected(2000));
            root.write("{\"id\":1,\"op\":\"currentStage\"}\n");
            QTRY_VERIFY(root.canReadLine() || root.state() != QLocalSocket::ConnectedState);
            QCOMPARE(root.readLine(), QByteArray("{\"id\":1,\"ok\":true,\"stage\":\"disconnected\"}\n"));
        }
    }

    // A member at its cap that keeps closing one connection and opening two: each time one is
    // refused, and the journal hears of it once, not once a cycle.
    void refusalsAreLoggedOncePerUserInAWhile()
    {
        QVERIFY(m_server->listen().isEmpty());
        const QString path = m_dir.filePath(QStringLiteral("run/tunneld.sock"));
        // One that asks is answered; one that is turned away hears why without asking.
        const auto open = [&path](bool ask) {
            auto socket = std::make_unique<QLocalSocket>();
            socket->setSocketDescriptor(connectAsMember(path, 65534));
            if (ask)
                socket->write("{\"id\":1,\"op\":\"currentStage\"}\n");
            return socket;
        };
        const auto answer = [](QLocalSocket &socket) {
            if (!QTest::qWaitFor([&socket] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; }))
                return QByteArray("no answer");
            return socket.readLine();
        };
        const auto serverSockets = [this] { return m_server->findChildren<QLocalSocket *>().size(); };
        QStringList logged;
        const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        static QStringList *sink = nullptr;
        sink = &logged;
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtWarningMsg && text.startsWith(QStringLiteral("refused connection")))
                sink->append(text);
        });
        std::vector<std::unique_ptr<QLocalSocket>> held;
        for (int i = 0; i < m_serverOptions.maxConnectionsPerUser; ++i) {
            held.push_back(open(true));
            QVERIFY(answer(*held.back()).contains("\"ok\":true"));
        }
        constexpr int kCycles = 40;
        int refused = 0;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const std::unique_ptr<QLocalSocket> extra = open(false);
            refused += answer(*extra).contains("from this user");
            held.front()->abort();
            QTRY_COMPARE(serverSockets(), held.size() - 1); // seen to go, and the refused one with it
            held.front() = open(true);
            QVERIFY(answer(*held.front()).contains("\"ok\":true"));
        }
        qInstallMessageHandler(previous);
        QCOMPARE(refused, kCycles);
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().startsWith(QStringLiteral("refused connection from uid 65534 ")), qPrintable(logged.first()));
        QVERIFY(logged.first().contains(QStringLiteral("from this user (at most 8)")));
    }

    // The first bytes a connection sends, and whether it is closed as idle (with the notice, after
    // any answer it had coming) or stays.
    void idleConnections_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closed");
        const QByteArray stage = "{\"id\":1,\"ok\":true,\"stage\":\"disconnected\"}\n";
        QTest::newRow("silent") << QByteArray() << QByteArray() << true;
        QTest::newRow("asked once, then silent") << QByteArray("{\"id\":1,\"op\":\"currentStage\"}\n") << stage << true;
        QTest::newRow("half a request") << QByteArray("{\"id\":1,\"op\":\"curr") << QByteArray() << true;
        QTest::newRow("subscribed") << QByteArray("{\"id\":1,\"op\":\"subscribe\"}\n") << stage << false;
    }

    void idleConnections()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closed);
        m_serverOptions.idleLimit = 100ms;
        m_server = std::make_unique<DaemonServer>(m_serverOptions, m_manager.get());
        QVERIFY(m_server->listen().isEmpty());
        const QString path = m_dir.filePath(QStringLiteral("run/tunneld.sock"));
        QLocalSocket socket;
        socket.connectToServer(path);
        QVERIFY(socket.waitForConnected(2000));
        socket.write(sent);
        QByteArray received;
        QTRY_COMPARE(received += socket.readAll(), answer);
        // A silent connection made after this one's last word: once it is gone, this one has been
        // idle at least as long.
        QLocalSocket probe;
        probe.connectToServer(path);
        QVERIFY(probe.waitForConnected(2000));
        QTRY_COMPARE_WITH_TIMEOUT(probe.state(), QLocalSocket::UnconnectedState, 20000);
        QCOMPARE(probe.readAll(), kIdleNotice);
        if (closed) {
            QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 20000);
            QCOMPARE(received + socket.readAll(), answer + kIdleNotice);
            return;
        }
        QCOMPARE(socket.state(), QLocalSocket::ConnectedState);
        socket.write("{\"id\":2,\"op\":\"currentStage\"}\n");
        QTRY_VERIFY(socket.canReadLine());
        QCOMPARE(socket.readLine(), QByteArray("{\"id\":2,\"ok\":true,\"stage\":\"disconnected\"}\n"));
    }

    // A request that crosses the daemon's idle notice was never read and goes again; one cut off
    // without the notice may have been read (a start, say), so it fails instead.
    void clientSendsAgainOnlyAfterAnIdleNotice_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("requestsSeen");
        QTest::addColumn<bool>("answered");
        QTest::newRow("answered") << int(FirstConnection::AnswerIt) << 1 << true;
        QTest::newRow("closed as idle") << int(FirstConnection::CloseAsIdle) << 2 << true;
        QTest::newRow("closed without a word") << int(FirstConnection::CloseSilently) << 1 << false;
    }

    void clientSendsAgainOnlyAfterAnIdleNotice()
    {
        QFETCH(int, first);
        QFETCH(int, requestsSeen);
        QFETCH(bool, answered);
        const QString path = m_dir.filePath(QStringLiteral("standin.sock"));
        QLocalServer standIn;
        QVERIFY(standIn.listen(path));
        int seen = 0;
        connect(&standIn, &QLocalServer::newConnection, this, [&] {
            QLocalSocket *connection = standIn.nextPendingConnection();
            connect(connection, &QLocalSocket::readyRead, connection, [&, connection] {
                if (!connection->canReadLine())
                    return;
                const QByteArray request = connection->readLine();
                const QByteArray id = request.mid(request.indexOf(':') + 1, request.indexOf(',') - request.indexOf(':') - 1);
                const bool firstConnection = ++seen == 1;
                if (!firstConnection || FirstConnection(first) == FirstConnection::AnswerIt) {
                    connection->write("{\"id\":" + id + ",\"ok\":true,\"stage\":\"connected\"}\n");
                    return;
                }
                if (FirstConnection(first) == FirstConnection::CloseAsIdle)
                    connection->write(kIdleNotice);
                connection->flush();
                connection->disconnectFromServer();
            });
        });
        TunnelDaemonClient client(path);
        const TunnelReply reply = QCoro::waitFor(client.currentStage());
        QCOMPARE(reply.ok(), answered);
        QCOMPARE(seen, requestsSeen);
        if (answered)
            QCOMPARE(reply.stage, TunnelStage::Connected);
        else
            QVERIFY2(reply.error.contains(QStringLiteral("closed the connection")), qPrintable(reply.error));
        QLocalServer::removeServer(path);
    }

private:
    QTemporaryDir m_dir;
    ServerOptions m_serverOptions;
    std::unique_ptr<TunnelManager> m_manager;
    std::unique_ptr<DaemonServer> m_server;
};

QTEST_GUILESS_MAIN(TunneldServerTest)
#include "tst_tunneld_server.moc"
