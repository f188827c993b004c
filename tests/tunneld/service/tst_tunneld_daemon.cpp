// The daemon's socket side, against a real lumivane-tunneld on a temporary socket. No tunnel is
// brought up here: the interface name is unique to this run and every start is refused early.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "client/tunnel_daemon_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;

namespace {

// The name stays at nine characters or fewer, within the 15 that Linux allows for an interface:
// process 1234567 gives lvt234567. applicationPid() is static, so it can be called here, before
// main() has made the application object.
const QString kInterface = QStringLiteral("lvt%1").arg(QCoreApplication::applicationPid() % 1000000);

// Both keys are the base64 form of 32 bytes, the length WireGuard requires, so the text gets past
// key checks. The [Peer] section comes last, so a line a caller appends lands there.
// privateKeysNeverLogged() builds the same two keys again: change them in both places.
QString validConfig()
{
    const QString a = QString::fromLatin1(QByteArray(32, 'a').toBase64());
    const QString b = QString::fromLatin1(QByteArray(32, 'b').toBase64());
    return QStringLiteral(
               "[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32\n[Peer]\nPublicKey = %2\nAllowedIPs = 10.66.0.0/24\n"
               "Endpoint = 192.0.2.2:51820\n")
        .arg(a, b);
}

// How many processes have pid as their parent right now.
int childProcesses(qint64 pid)
{
    int count = 0;
    // Entries that are not processes, and processes that end between the listing and the open,
    // mostly have no stat file to open and are skipped. A child that has ended but was not yet
    // reaped still has one, so it counts too.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces, so read after its closing parenthesis.
        const QByteArray line = stat.readAll();
        // For "42 (a b) S 7 ..." the +2 steps over the parenthesis and the space, leaving "S 7
        // ...": field 0 is the state and field 1 the parent, 7.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            ++count;
    }
    return count;
}

// Sends one line on a raw connection and returns the next line the daemon writes.
QByteArray exchange(QLocalSocket &socket, const QByteArray &line)
{
    socket.write(line);
    socket.flush();
    QByteArray answer;
    while (!answer.contains('\n')) {
        // Look at the buffer first: waitForReadyRead() waits for new data only and would sit out
        // its five seconds if the answer had already arrived. The limit applies to each wait, not
        // to the whole answer.
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(5000))
            break;
        answer += socket.readAll();
    }
    // Bytes after the first newline are dropped, so this suits one request with one answer. A
    // burst of answers has to be read line by line, as the stop flood test does.
    return answer.left(answer.indexOf('\n'));
}

// lumivane-tunneld --stop-tunnel on a socket, with this thread's loop running meanwhile (a stand-in
// daemon may live on it).
ToolRun runStopCommand(const QString &socketPath)
{
    QProcess process;
    process.start(DaemonProcess::binary(), {QStringLiteral("--stop-tunnel"), QStringLiteral("--socket"), socketPath});
    // This untouched value is what the caller gets when the command does not start or has to be
    // killed.
    ToolRun run;
    if (!process.waitForStarted(5000))
        return run;
    QDeadlineTimer deadline(30000);
    // waitForFinished() would block this thread, and the QLocalServer that stopCommand() sets up
    // here could then never answer the command. Turning the event loop in slices of up to 20 ms
    // serves both sides.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
        return run;
    }
    // exitCode() means something only after a normal exit. A crash becomes -1, which matches no
    // expected code in the table.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and most of them share m_daemon.
// No slot may leave a tunnel up there, since later ones expect the stage to be disconnected. Slots
// that need another environment, other arguments or a damaged state directory start a
// DaemonProcess of their own.
class TunneldDaemonTest : public QObject
{
    Q_OBJECT
private slots:
    // A failure here makes Qt Test skip all the other slots, so none of them has to check that
    // m_daemon is running. Root is also needed later, to change user in a forked child and to
    // enter a new network namespace.
    void initTestCase()
    {
        QVERIFY2(geteuid() == 0, "the daemon tests need root (run them as CI does)");
        QVERIFY2(m_daemon.start({QStringLiteral("--interface"), kInterface}), m_daemon.log().constData());
    }

    void operationsAnswerWithErrorTexts()
    {
        TunnelDaemonClient client(m_daemon.socketPath());
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Disconnected);
        QVERIFY(await(client.initialize(kInterface)).ok());
        QVERIFY(await(client.initialize(kInterface)).ok()); // repeatable
        // Text and code are checked separately: the text is for people, while the code is what a
        // caller can branch on.
        const TunnelReply badName = await(client.initialize(QStringLiteral("bad name!")));
        QVERIFY(badName.error.contains(QStringLiteral("invalid interface name")));
        QCOMPARE(badName.code, ErrorCode::InvalidConfig);
        const TunnelReply notRunning = await(client.stop());
        QVERIFY(notRunning.error.contains(QStringLiteral("not running")));
        QCOMPARE(notRunning.code, ErrorCode::NotRunning);
        // The configuration is valid up to the added PostUp line, so that line alone must cause
        // the refusal. It also keeps this start from bringing up a tunnel on the shared daemon.
        const TunnelReply refused = await(client.start(
            QStringLiteral("node.example"), validConfig() + QStringLiteral("PostUp = id\n"), QStringLiteral("provider")));
        QVERIFY2(refused.error.contains(QStringLiteral("PostUp is not allowed")), qPrintable(refused.error));
        QCOMPARE(refused.code, ErrorCode::InvalidConfig);
        // The answer to subscribe already carries the current stage, so a subscriber need not wait
        // for the first change. It also shows that the refused start left the stage alone.
        const TunnelReply subscribed = await(client.subscribe());
        QVERIFY(subscribed.ok());
        QCOMPARE(subscribed.stage, TunnelStage::Disconnected);
    }

    void unreachableDaemonNamesTheSocket()
    {
        // The parent directory does not exist, so connecting must fail. Constructing the client
        // reports nothing; the failure arrives with the reply to each operation.
        const QString path = m_daemon.directory() + QStringLiteral("/absent/tunneld.sock");
        TunnelDaemonClient client(path);
        for (const TunnelReply &reply :
             {await(client.initialize(QStringLiteral("wg0"))), await(client.currentStage()), await(client.stop())}) {
            QVERIFY2(reply.error.contains(QStringLiteral("cannot reach the tunnel service at ") + path), qPrintable(reply.error));
            QCOMPARE(reply.code, ErrorCode::Unreachable);
        }
    }

    // answerStart is compared byte for byte, so it also fixes the order of the fields: id, ok,
    // code. nullId is for requests whose id could not be read and runs up to the opening quote of
    // the error text. Where the id was readable, as in the row with id 7, the answer must repeat
    // it.
    void protocolFaults_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("answerStart");
        QTest::addColumn<QString>("error");
        // Every fault of the request itself is refused, with that code.
        const QByteArray nullId = "{\"id\":null,\"ok\":false,\"code\":\"refused\",\"error\":\"";
        QTest::newRow("bad JSON") << QByteArray("{\"id\":1,\"op\":") << nullId
                                  << QStringLiteral("malformed request: not valid JSON");
        QTest::newRow("not an object") << QByteArray("[1,2]") << nullId << QStringLiteral("expected a JSON object");
        QTest::newRow("no id") << QByteArray("{\"op\":\"currentStage\"}") << nullId << QStringLiteral("\"id\" must be");
        QTest::newRow("op not a string") << QByteArray("{\"id\":\"x\",\"op\":5}")
                                         << QByteArray("{\"id\":\"x\",\"ok\":false,\"code\":\"refused\"")
                                         << QStringLiteral("\"op\" must be");
        QTest::newRow("unknown op") << QByteArray("{\"id\":7,\"op\":\"reboot\"}")
                                    << QByteArray("{\"id\":7,\"ok\":false,\"code\":\"refused\"")
                                    << QStringLiteral("unknown operation \"reboot\"");
        QTest::newRow("start without arguments")
            << QByteArray("{\"id\":8,\"op\":\"start\"}") << QByteArray("{\"id\":8,\"ok\":false,\"code\":\"refused\"")
            << QStringLiteral("start needs");
        QTest::newRow("initialize without a name")
            << QByteArray("{\"id\":10,\"op\":\"initialize\",\"name\":3}")
            << QByteArray("{\"id\":10,\"ok\":false,\"code\":\"refused\"") << QStringLiteral("initialize needs");
        QTest::newRow("oversized garbage") << QByteArray(70000, 'x') << nullId << QStringLiteral("request too large");
        // This request does contain an id, 9, yet the expected answer has a null one: a line over
        // the limit is refused without its content being used.
        QTest::newRow("oversized request") << QByteArray("{\"id\":9,\"op\":\"start\",\"config\":\"") + QByteArray(70000, 'x') +
                                                  QByteArray("\"}")
                                           << nullId << QStringLiteral("request too large");
    }

    void protocolFaults()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, answerStart);
        QFETCH(QString, error);
        QLocalSocket socket;
        socket.connectToServer(m_daemon.socketPath());
        QVERIFY(socket.waitForConnected(2000));
        const QByteArray answer = exchange(socket, line + '\n');
        QVERIFY2(answer.startsWith(answerStart), answer.constData());
        // With exceptions turned off, a bad answer gives a discarded value instead of throwing.
        // is_object() must be tested before value() below, which throws on anything that is not an
        // object.
        const auto parsed = nlohmann::json::parse(answer.toStdString(), nullptr, false);
        QVERIFY2(parsed.is_object() && parsed.value("error", std::string()).find(error.toStdString()) != std::string::npos,
                 answer.constData());
        // The same connection and everyone else go on being served.
        // (Then who handles this machine's DNS, which depends on the machine.)
        const QByteArray stage = exchange(socket, "{\"id\":99,\"op\":\"currentStage\"}"
                                                  "\n");
        // For the oversized rows this also proves that the daemon drops the rest of the long line
        // and finds the start of the next one. Leftover bytes would spoil request 99.
        QVERIFY2(stage.startsWith("{\"id\":99,\"ok\":true,\"stage\":\"disconnected\""), stage.constData());
        TunnelDaemonClient other(m_daemon.socketPath());
        QCOMPARE(await(other.currentStage()).stage, TunnelStage::Disconnected);
    }

    void clientsVanishingMidRequest()
    {
        // Three ways to leave: in the middle of a line, after a whole request but before its
        // answer, and in the middle of a line that is far too long. In the second, the newlines of
        // the configuration are escaped to keep the request on one line, and PostUp makes sure it
        // is refused even if the daemon still reads it.
        const QList<QByteArray> halfDone = {
            "{\"id\":1,\"op\":\"currentSt",
            "{\"id\":2,\"op\":\"start\",\"serverAddress\":\"n\",\"providerId\":\"p\",\"config\":\"" +
                validConfig().replace(u'\n', QStringLiteral("\\n")).toUtf8() +
                "PostUp = id\"}"
                "\n",
            QByteArray(100000, '{'),
        };
        for (const QByteArray &bytes : halfDone) {
            QLocalSocket socket;
            socket.connectToServer(m_daemon.socketPath());
            QVERIFY(socket.waitForConnected(2000));
            socket.write(bytes);
            socket.flush();
            // abort() closes at once and drops whatever is still unsent, whereas
            // disconnectFromServer() would first wait for it to be written. The flush above hands
            // over as much as the socket takes without blocking.
            socket.abort();
        }
        TunnelDaemonClient client(m_daemon.socketPath());
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Disconnected);
        // "not running" shows that the start sent by the vanished client brought nothing up.
        QVERIFY(await(client.stop()).error.contains(QStringLiteral("not running")));
    }

    // Nothing of ours is up, so a stop has nothing to clear: a flood of them starts no process as
    // root, and each waits its turn behind the one before.
    void stopsWithNothingUpRunInOrderAndStartNoProcess()
    {
        constexpr int kStops = 200;
        QLocalSocket socket;
        socket.connectToServer(m_daemon.socketPath());
        QVERIFY(socket.waitForConnected(2000));
        QByteArray burst;
        for (int id = 1; id <= kStops; ++id)
            burst += "{\"id\":" + QByteArray::number(id) + ",\"op\":\"stop\"}\n";
        // All 200 requests go out together without waiting for answers, so the daemon has many of
        // them queued at once.
        socket.write(burst);
        socket.flush();
        QList<int> ids;
        int mostChildren = 0;
        QDeadlineTimer deadline(20000);
        while (ids.size() < kStops && !deadline.hasExpired()) {
            // Sampled on every round and kept as a maximum, so one child seen at any moment fails
            // the test. The wait below is only 20 ms to keep the samples close together.
            mostChildren = std::max(mostChildren, childProcesses(m_daemon.pid()));
            if (!socket.canReadLine() && !socket.waitForReadyRead(20))
                continue;
            while (socket.canReadLine()) {
                const auto answer = nlohmann::json::parse(socket.readLine().toStdString(), nullptr, false);
                QVERIFY(answer.is_object());
                QCOMPARE(answer.value("code", std::string()), "not-running");
                // A missing id becomes 0, which is never expected because the ids start at 1.
                ids.append(answer.value("id", 0));
            }
        }
        QList<int> expected;
        for (int id = 1; id <= kStops; ++id)
            expected.append(id);
        // One comparison covers lost, doubled and reordered answers. If the deadline passed, the
        // list is too short and fails here as well.
        QCOMPARE(ids, expected);
        QCOMPARE(mostChildren, 0);
    }

    void peerOutsideTheGroupIsRefused()
    {
        // Even with the file permissions opened up by mistake, the credential check holds.
        for (const QString &dir : {m_daemon.directory(), m_daemon.directory() + QStringLiteral("/run")})
            QCOMPARE(chmod(QFile::encodeName(dir).constData(), 0755), 0);
        // Connecting to a Unix socket needs write permission on its file and search permission on
        // the directories above it. Without these modes the child would be stopped by the file
        // system with exit code 11 and never reach the credential check.
        QCOMPARE(chmod(QFile::encodeName(m_daemon.socketPath()).constData(), 0666), 0);

        int pipeFds[2];
        QCOMPARE(pipe(pipeFds), 0);
        // Encoded before the fork, because allocating memory in the child of a process that may
        // have several threads can deadlock.
        const QByteArray path = QFile::encodeName(m_daemon.socketPath());
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Only raw system calls between fork and _exit.
            close(pipeFds[0]);
            // The order matters: once setuid() has given up root, the group calls are no longer
            // permitted. The supplementary groups must go too, or the child could still count as a
            // member of group root.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address starts out zeroed and at most its size minus one is copied, so the path
            // stays terminated.
            memcpy(address.sun_path, path.constData(), std::min<size_t>(path.size(), sizeof address.sun_path - 1));
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                _exit(11);
            const char request[] = "{\"id\":1,\"op\":\"currentStage\"}\n";
            (void)!write(fd, request, sizeof request - 1);
            // If the daemon neither answers nor closes, read() fails after three seconds and the
            // child still ends. The parent then sees an empty answer and does not hang.
            timeval timeout{3, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buffer[1024];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                (void)!write(pipeFds[1], buffer, size_t(n));
            // _exit() skips the destructors and exit handlers the child inherited from the test
            // process, which are the parent's to run.
            _exit(0);
        }
        // The parent's copy of the write end has to be closed, or the read loop below would never
        // see the end of the pipe after the child has gone.
        close(pipeFds[1]);
        QByteArray answer;
        char buffer[1024];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            answer.append(buffer, n);
        close(pipeFds[0]);
        int status = 0;
        // Reaped only after the pipe has been drained, so the child cannot be stuck writing to a
        // full pipe while the parent waits for it.
        waitpid(child, &status, 0);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // Refused before any request is read: only the refusal, no stage answer.
        QCOMPARE(
            answer,
            QByteArray(
                "{\"id\":null,\"ok\":false,\"code\":\"not-permitted\",\"error\":\"permission denied: only root and members of group root may use the tunnel service\"}"
                "\n"));
        // The log reaches the test by another route than the answer and may lag behind it, hence
        // the retries.
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon.log().contains("refused connection from uid 65534 gid 65534"), 3000);
    }

    void missingToolsAreReportedDistinctly()
    {
        // An empty directory as the whole PATH means that no program can be found by name,
        // whatever this machine has installed. The rest of the environment is kept.
        QTemporaryDir emptyPath;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), emptyPath.path());
        DaemonProcess daemon;
        // In a network namespace of its own: a tunnel must never come up in this machine's own
        // network.
        const auto ownNetwork = [] {
            // If the namespace cannot be made, the process ends here instead of carrying on in the
            // machine's own network.
            if (unshare(CLONE_NEWNET) != 0)
                _exit(127);
        };
        QVERIFY2(daemon.start({QStringLiteral("--interface"), kInterface, QStringLiteral("--state-dir"),
                               QDir(daemon.directory()).filePath(QStringLiteral("state"))},
                              environment, ownNetwork),
                 daemon.log().constData());
        // Netlink, libnftables and D-Bus need no programs, nor does DNS where no resolvconf is
        // installed: only wireguard-go may be missing, where the kernel has no WireGuard module.
        if (!daemon.log().contains("missing tunnel tools:"))
            QSKIP("this kernel makes WireGuard links itself: no tool is missing");
        // The dash right after the name proves that wireguard-go is the last tool listed, and the
        // colon right before it that it is the first, so it is the only one.
        QVERIFY2(daemon.log().contains("missing tunnel tools: wireguard-go -"), daemon.log().constData());
        QVERIFY(!daemon.log().contains("wg-quick"));
        TunnelDaemonClient client(daemon.socketPath());
        // Only the Address line ends in /32, AllowedIPs ends in /24, so the DNS line is inserted
        // once, inside [Interface]. A configuration that asks for DNS is thereby covered too.
        const TunnelReply reply = await(client.start(QStringLiteral("node.example"), validConfig().replace(QStringLiteral("/32\n"), QStringLiteral("/32\nDNS = 10.66.0.1\n")),
                                                     QStringLiteral("provider")));
        QVERIFY2(reply.error.startsWith(QStringLiteral("missing tunnel tools: ")), qPrintable(reply.error));
        QCOMPARE(reply.code, ErrorCode::ToolsMissing);
    }

    void failingSystemStepIsInternal()
    {
        QTemporaryDir dir;
        const QString stateDir = dir.filePath(QStringLiteral("state"));
        DaemonProcess daemon;
        QVERIFY2(daemon.start({QStringLiteral("--interface"), kInterface, QStringLiteral("--state-dir"), stateDir}),
                 daemon.log().constData());
        // The configuration directory turns into a file behind the daemon's back.
        QVERIFY(QDir(stateDir).removeRecursively());
        QFile blocker(stateDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        TunnelDaemonClient client(daemon.socketPath());
        // This configuration is valid and the daemon has no network namespace of its own, so the
        // blocked directory is what has to stop the start before a tunnel comes up.
        const TunnelReply reply = await(client.start(QStringLiteral("node.example"), validConfig(), QStringLiteral("provider")));
        QVERIFY2(reply.error.contains(stateDir), qPrintable(reply.error));
        // Internal, not InvalidConfig: the request was fine and the system step failed. The text
        // names the path so that an administrator can find the cause.
        QCOMPARE(reply.code, ErrorCode::Internal);
    }

    // Where --stop-tunnel finds the socket, and what it says and returns: nothing up through us
    // counts as stopped; only a tunnel that may still be up is a failure, so after a failed or
    // lost answer it asks the daemon anew for its stage.
    void stopCommand_data()
    {
        QTest::addColumn<QString>("socket");
        QTest::addColumn<QByteArray>("standInAnswer"); // for a stand-in daemon; "close" closes at once
        QTest::addColumn<QByteArray>("stageAfter");    // what the stand-in says when asked; empty: it closes
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        QTest::newRow("daemon with nothing up") << "daemon" << QByteArray() << QByteArray() << 0
                                                << "lumivane-tunneld: no tunnel was running\n";
        QTest::newRow("no socket") << "absent" << QByteArray() << QByteArray() << 0 << "no tunnel service listens on ";
        QTest::newRow("socket of a daemon that is gone")
            << "stale" << QByteArray() << QByteArray() << 0 << "no tunnel service listens on ";
        // A stage event comes ahead of the answer here, so the command must pass over lines that
        // are not the reply to its request.
        QTest::newRow("tunnel stopped") << "stand-in"
                                        << QByteArray(
                                               "{\"event\":\"stage\",\"stage\":\"disconnecting\"}\n{\"id\":1,\"ok\":true}\n")
                                        << QByteArray() << 0 << "lumivane-tunneld: tunnel stopped\n";
        const QByteArray failed = "{\"id\":1,\"ok\":false,\"code\":\"internal\",\"error\":\"cannot delete wg0\"}\n";
        QTest::newRow("stop failed, tunnel still up")
            << "stand-in" << failed << QByteArray("connected") << 1
            << "lumivane-tunneld: the tunnel service did not stop the tunnel: cannot delete wg0\n";
        QTest::newRow("stop failed, tunnel down anyway")
            << "stand-in" << failed << QByteArray("disconnected") << 0
            << "lumivane-tunneld: the tunnel is down (the tunnel service did not stop the tunnel: cannot delete wg0)\n";
        QTest::newRow("closed without an answer")
            << "stand-in" << QByteArray("close") << QByteArray() << 1
            << "lumivane-tunneld: the tunnel service closed the connection before it answered\n";
        QTest::newRow("closed without an answer, tunnel down")
            << "stand-in" << QByteArray("close") << QByteArray("disconnected") << 0
            << "lumivane-tunneld: the tunnel is down (the tunnel service closed the connection before it answered)\n";
    }

    void stopCommand()
    {
        QFETCH(QString, socket);
        QFETCH(QByteArray, standInAnswer);
        QFETCH(QByteArray, stageAfter);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("tunneld.sock"));
        QLocalServer standIn;
        QList<QByteArray> requests;
        if (socket == QLatin1String("daemon")) {
            path = m_daemon.socketPath();
        } else if (socket == QLatin1String("stale")) {
            // Bound, then closed without removing the file, as a killed daemon leaves it.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray bytes = QFile::encodeName(path);
            memcpy(address.sun_path, bytes.constData(), std::min<size_t>(bytes.size(), sizeof address.sun_path - 1));
            // bind() creates the socket file, but nothing ever listens on it, so a later connect
            // is refused although the path exists.
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            QCOMPARE(::close(fd), 0);
            QVERIFY(QFileInfo::exists(path));
        } else if (socket == QLatin1String("stand-in")) {
            QVERIFY(standIn.listen(path));
            // These handlers run on this thread, from the event loop that runStopCommand() keeps
            // turning. They capture locals by reference, which works because the command is run
            // and awaited before this function returns.
            connect(&standIn, &QLocalServer::newConnection, this, [&] {
                QLocalSocket *connection = standIn.nextPendingConnection();
                connect(connection, &QLocalSocket::readyRead, connection, [&, connection] {
                    while (connection->canReadLine()) {
                        const QByteArray line = connection->readLine();
                        requests.append(line);
                        const bool stop = line.contains("\"stop\"");
                        // The word "close" and an empty stageAfter both mean that nothing is
                        // written before the connection is closed.
                        if (stop && standInAnswer != "close")
                            connection->write(standInAnswer);
                        else if (!stop && !stageAfter.isEmpty())
                            connection->write("{\"id\":2,\"ok\":true,\"stage\":\"" + stageAfter + "\"}\n");
                        connection->flush();
                        // Pending bytes are still written before the close. Each connection thus
                        // serves one exchange, and the question about the stage has to come over a
                        // new one.
                        connection->disconnectFromServer();
                    }
                });
            });
        }
        const ToolRun run = runStopCommand(path);
        QCOMPARE(run.exitCode, exitCode);
        // Success is reported on standard output and failure on standard error. Only a part is
        // compared, because some messages go on with the socket path.
        const QString output = QString::fromUtf8(exitCode == 0 ? run.out : run.err);
        QVERIFY2(output.contains(said), qPrintable(output));
        if (socket == QLatin1String("stand-in")) {
            QVERIFY(!requests.isEmpty());
            QCOMPARE(requests.first(), QByteArray("{\"id\":1,\"op\":\"stop\"}\n"));
            // Without a positive answer the command must ask for the stage: the "stop failed" and
            // "closed" rows expect two requests, "tunnel stopped" just one.
            const bool asked = !standInAnswer.contains("\"ok\":true");
            QCOMPARE(requests.size(), asked ? 2 : 1);
            if (asked)
                QCOMPARE(requests.last(), QByteArray("{\"id\":2,\"op\":\"currentStage\"}\n"));
        }
    }

    // A line per poll and per request belongs in a developer's terminal, not the journal.
    void debugLinesOnlyWhenAsked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("debug");
        QTest::newRow("by default") << QStringList() << QString() << false;
        QTest::newRow("--verbose") << QStringList{QStringLiteral("--verbose")} << QString() << true;
        QTest::newRow("QT_LOGGING_RULES") << QStringList() << QStringLiteral("lumivane.*.debug=true") << true;
    }

    void debugLinesOnlyWhenAsked()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, rules);
        QFETCH(bool, debug);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A rule inherited from the developer's shell would turn on debug lines in the default row
        // and fail it.
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!rules.isEmpty())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
        DaemonProcess daemon;
        QVERIFY2(daemon.start(arguments + QStringList{QStringLiteral("--interface"), kInterface}, environment),
                 daemon.log().constData());
        TunnelDaemonClient client(daemon.socketPath());
        QVERIFY(await(client.currentStage()).ok());
        // The log is read only after the daemon has ended. Otherwise a debug line still on its way
        // could be missed and the default row would pass wrongly.
        daemon.stop(); // all it wrote is in the log now
        const QByteArray log = daemon.log();
        // Expected in every row: it proves that the log was captured at all, without which the
        // absence of debug lines would mean nothing.
        QVERIFY2(log.contains("lumivane-tunneld: listening on"), log.constData());
        QCOMPARE(log.contains("lumivane-tunneld: debug: request currentStage"), debug);
        QCOMPARE(log.contains("debug:"), debug);
    }

    // Keep this slot last, since it searches what m_daemon has logged during all the slots before
    // it. Those sent both keys in start requests that were refused, a likely moment to quote the
    // input. The second check covers the peer's public key.
    void privateKeysNeverLogged()
    {
        const QByteArray log = m_daemon.log();
        QVERIFY(!log.contains(QByteArray(32, 'a').toBase64()));
        QVERIFY(!log.contains(QByteArray(32, 'b').toBase64()));
    }

private:
    // Started once in initTestCase() and used until the last slot, so its log grows over the whole
    // run.
    DaemonProcess m_daemon;
};

// The guiless main creates a QCoreApplication, which gives the sockets, processes and awaited
// replies an event loop without needing a display.
QTEST_GUILESS_MAIN(TunneldDaemonTest)
#include "tst_tunneld_daemon.moc"
