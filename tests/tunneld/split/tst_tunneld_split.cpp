// Applications outside the tunnel, with the real daemon and a real tunnel between two network
// namespaces, and a cgroup v2 sub-tree of this test's own (the daemon's excluded cgroup and a
// user.slice for the scopes live in it). The node records the source, destination, protocol and
// port of every TCP and UDP packet that reaches it over the link, and the destinations of those
// that come out of its tunnel.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "probe_socket.h"
#include "client/tunnel_daemon_client.h"
#include "split/cgroup_tree.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;
using Via = NamespaceLab::Via;

namespace {

constexpr uid_t kOtherUid = 65534;
const QString kBeyond = QStringLiteral("198.51.100.1"); // behind the node, past its link
const QString kClientAddress = QStringLiteral("192.0.2.1");
const QString kNetworkDns = QStringLiteral("10.99.0.53"); // the lab's resolv.conf before the tunnel
const QString kScopeId = QStringLiteral("org.test.Player");

// A program that waits for a line, then sends a UDP datagram and a TCP connect beyond the node,
// and a DNS question to the tunnel's resolver, each from a socket it opens only then.
const QString kProbeScript = QStringLiteral(
    "read go; echo probe > /dev/udp/198.51.100.1/$1; (exec 3<>/dev/tcp/198.51.100.1/$2) 2>/dev/null; "
    "echo question > /dev/udp/10.66.0.1/53; echo sent");

void removeTree(const QString &path, const QString &top)
{
    const QDir dir(path);
    for (const QString &child : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        removeTree(dir.filePath(child), top);
    for (const qint64 pid : lumivane::tunneld::cgroupProcesses(path))
        lumivane::tunneld::moveProcess(top, pid);
    rmdir(QFile::encodeName(path).constData());
}

} // namespace

class TunneldSplitTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(geteuid() == 0, "the exclusions test needs root (namespaces, cgroups, WireGuard, nftables)");
        const std::optional<QString> mount = lumivane::tunneld::findCgroup2Mount();
        if (!mount)
            QSKIP("no cgroup v2 hierarchy is mounted on this machine");
        m_mount = *mount;
        m_base = QDir(m_mount).filePath(QStringLiteral("lvsplit%1").arg(QCoreApplication::applicationPid()));
        QVERIFY2(QDir().mkpath(m_base), qPrintable(m_base));
        m_excluded = QDir(m_base).filePath(QStringLiteral("excluded"));
        m_slice = lumivane::tunneld::userAppSlice(m_base, 0);
        QVERIFY(QDir().mkpath(m_slice));

        QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        problem = m_lab.addOutsideNetworks();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QByteArray seen = "table inet splitseen {\n"
                                " set link4 { type ipv4_addr . ipv4_addr . inet_proto . inet_service; flags dynamic; }\n"
                                " chain pre { type filter hook prerouting priority raw; policy accept;\n"
                                "  iifname \"" + m_lab.veth(NamespaceLab::Side::Node).toLatin1() +
                                "\" meta l4proto { tcp, udp } add @link4 { ip saddr . ip daddr . meta l4proto . th dport }\n"
                                " }\n}\n";
        const ToolRun made = runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.nodeNamespace(),
                                                             QStringLiteral("nft"), QStringLiteral("-f"), QStringLiteral("-")},
                                     seen);
        QVERIFY2(made.exitCode == 0, made.err.constData());
        QVERIFY(startDaemon());
        // Holds the daemon's private /run (its state folder) for every daemon after it.
        QVERIFY(m_mounts.start(m_lab.enterClient(m_daemon->pid())));
    }

    void init()
    {
        if (!m_daemon)
            QVERIFY(startDaemon(m_mounts.pid()));
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        QVERIFY(await(client.setExcludedApps({})).ok());
        QCOMPARE(leftovers(), QString());
        QVERIFY(m_lab.clearArrivals().isEmpty());
        QVERIFY(clearSeen());
    }

    void cleanupTestCase()
    {
        m_daemon.reset();
        m_mounts.stop();
        m_lab.tearDown();
        if (!m_base.isEmpty())
            removeTree(m_base, m_mount);
    }

    // With the kill switch on: the excluded program reaches the host beyond the node over the
    // link, from the client's own address, and asks the network's resolver; the same program
    // not excluded goes through the tunnel; a program that sends past the tunnel by binding to
    // the link is still refused.
    void excludedProcessGoesAroundTheTunnel()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectTunnel(client));
        std::unique_ptr<QProcess> outside = startProbe(9101, 9102);
        std::unique_ptr<QProcess> inside = startProbe(9201, 9202);
        const TunnelReply excluded = await(client.excludeProcess(outside->processId()));
        QVERIFY2(excluded.ok(), qPrintable(excluded.error));
        QVERIFY(runProbe(*outside));
        QVERIFY(runProbe(*inside));

        QVERIFY(seenOnLink(QStringLiteral("udp"), kBeyond, 9101));
        QVERIFY(seenOnLink(QStringLiteral("tcp"), kBeyond, 9102));
        QVERIFY(seenOnLink(QStringLiteral("udp"), kNetworkDns, 53));
        QVERIFY(!m_lab.arrived(Via::Tunnel, QStringLiteral("udp"), kBeyond, 9101));

        QVERIFY(m_lab.arrived(Via::Tunnel, QStringLiteral("udp"), kBeyond, 9201));
        QVERIFY(m_lab.arrived(Via::Tunnel, QStringLiteral("tcp"), kBeyond, 9202));
        QVERIFY(m_lab.arrived(Via::Tunnel, QStringLiteral("udp"), kTunnelDns, 53));
        QVERIFY(!m_lab.arrived(Via::Link, QStringLiteral("udp"), kBeyond, 9201));

        sendFromClient({QHostAddress(kBeyond), 9301, false, "probe", m_lab.clientLink().toLatin1()});
        QCOMPARE(sendFromClient({QHostAddress(kBeyond), 9302, true, {}, m_lab.clientLink().toLatin1()}), ECONNREFUSED);
        QVERIFY(!m_lab.arrived(Via::Link, QStringLiteral("udp"), kBeyond, 9301));
        QVERIFY(!m_lab.arrived(Via::Link, QStringLiteral("tcp"), kBeyond, 9302));

        const TunnelReply state = await(client.exclusions());
        QVERIFY(state.exclusions && state.exclusions->available);
        QCOMPARE(state.exclusions->processes, 0); // both probes have ended
    }

    // Only one's own processes: root's request for another user's process, and another user's
    // request for root's, are both refused, and neither process moves.
    void anotherUsersProcessIsRefused()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectTunnel(client));
        std::unique_ptr<QProcess> others = startProbe(9401, 9402, kOtherUid);
        const QString before = lumivane::tunneld::processCgroup(m_mount, others->processId());
        const TunnelReply refused = await(client.excludeProcess(others->processId()));
        QCOMPARE(refused.code, ErrorCode::NotPermitted);
        QCOMPARE(lumivane::tunneld::processCgroup(m_mount, others->processId()), before);

        std::unique_ptr<QProcess> roots = startProbe(9501, 9502);
        QCOMPARE(requestAs(kOtherUid, QStringLiteral("{\"id\":1,\"op\":\"excludeProcess\",\"pid\":%1}").arg(roots->processId())),
                 QByteArray("not-permitted"));
        QVERIFY(!lumivane::tunneld::processCgroup(m_mount, roots->processId()).startsWith(m_excluded));

        QVERIFY(runProbe(*others));
        QVERIFY(runProbe(*roots));
        QVERIFY(!seenOnLink(QStringLiteral("udp"), kBeyond, 9401));
        QVERIFY(!seenOnLink(QStringLiteral("udp"), kBeyond, 9501));
    }

    // `lumivane exclude -- COMMAND` as a user of the group: the program it becomes, and what that
    // starts, reach the host beyond over the link.
    void excludeCommandRunsItsProgramOutside()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectTunnel(client));
        chmod(QFile::encodeName(m_daemon->directory()).constData(), 0750);
        QProcess command;
        command.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), m_daemon->socketPath());
        command.setProcessEnvironment(environment);
        const std::function<void()> enter = m_lab.enterClient(m_mounts.pid());
        command.setChildProcessModifier([enter] {
            enter();
            if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(kOtherUid) != 0)
                _exit(119);
        });
        command.start(QStringLiteral(LUMIVANE_BINARY), {QStringLiteral("exclude"), QStringLiteral("--"), QStringLiteral("bash"),
                                                        QStringLiteral("-c"), kProbeScript, QStringLiteral("probe"),
                                                        QStringLiteral("9801"), QStringLiteral("9802")});
        QVERIFY(command.waitForStarted());
        QVERIFY(runProbe(command));
        QVERIFY(seenOnLink(QStringLiteral("udp"), kBeyond, 9801));
        QVERIFY(seenOnLink(QStringLiteral("tcp"), kBeyond, 9802));
        QVERIFY(!m_lab.arrived(Via::Tunnel, QStringLiteral("udp"), kBeyond, 9801));
    }

    // A scope of a chosen application that the desktop starts after the connect is followed
    // within a second; a scope of another application is not.
    void scopeStartedAfterConnectIsCovered()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(await(client.setExcludedApps({kScopeId + QStringLiteral(".desktop")})).ok());
        QVERIFY(connectTunnel(client));

        const QString chosen = QDir(m_slice).filePath(QStringLiteral("app-gnome-org.test.Player-4242.scope"));
        const QString other = QDir(m_slice).filePath(QStringLiteral("app-org.test.Recorder-77.scope"));
        QVERIFY(QDir().mkdir(chosen));
        QVERIFY(QDir().mkdir(other));
        std::unique_ptr<QProcess> player = startProbe(9601, 9602);
        std::unique_ptr<QProcess> recorder = startProbe(9701, 9702);
        QCOMPARE(lumivane::tunneld::moveProcess(chosen, player->processId()), QString());
        QCOMPARE(lumivane::tunneld::moveProcess(other, recorder->processId()), QString());
        QTest::qWait(1000);
        QVERIFY(runProbe(*player));
        QVERIFY(runProbe(*recorder));
        QVERIFY(seenOnLink(QStringLiteral("udp"), kBeyond, 9601));
        QVERIFY(seenOnLink(QStringLiteral("tcp"), kBeyond, 9602));
        QVERIFY(m_lab.arrived(Via::Tunnel, QStringLiteral("udp"), kBeyond, 9701));
        QVERIFY(!seenOnLink(QStringLiteral("udp"), kBeyond, 9701));
        const TunnelReply state = await(client.exclusions());
        QVERIFY(state.exclusions);
        QCOMPARE(state.exclusions->apps, QStringList{kScopeId});
        QCOMPARE(state.exclusions->scopes, 1);

        QVERIFY(await(client.stop()).ok());
        QCOMPARE(leftovers(), QString());
        QVERIFY(QDir().rmdir(chosen));
        QVERIFY(QDir().rmdir(other));
    }

    // After a stop, and after the daemon was killed with its tunnel up and started again,
    // nothing of the exclusions is left; an excluded process is back where it came from.
    void nothingLeftAfterStopAndKill()
    {
        QProcess holder;
        holder.setChildProcessModifier(m_lab.enterClient(m_mounts.pid()));
        holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(holder.waitForStarted());
        const QString origin = lumivane::tunneld::processCgroup(m_mount, holder.processId());
        for (const bool killFirst : {false, true}) {
            {
                TunnelDaemonClient client(m_daemon->socketPath());
                QVERIFY(connectTunnel(client));
                QVERIFY(await(client.setExcludedApps({kScopeId})).ok());
                const TunnelReply excluded = await(client.excludeProcess(holder.processId()));
                QVERIFY2(excluded.ok(), qPrintable(excluded.error));
                QVERIFY(lumivane::tunneld::processCgroup(m_mount, holder.processId()).startsWith(m_excluded));
            }
            if (killFirst) {
                QCOMPARE(kill(pid_t(m_daemon->pid()), SIGKILL), 0);
                m_daemon.reset();
                QVERIFY(startDaemon(m_mounts.pid()));
                TunnelDaemonClient client(m_daemon->socketPath());
                QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
                // Adopted as recorded: still outside, and the apps still followed.
                QCOMPARE(await(client.exclusions()).exclusions->apps, QStringList{kScopeId});
            }
            TunnelDaemonClient client(m_daemon->socketPath());
            QVERIFY(await(client.stop()).ok());
            QCOMPARE(leftovers(), QString());
            QCOMPARE(lumivane::tunneld::processCgroup(m_mount, holder.processId()), origin);
        }
        holder.kill();
        holder.waitForFinished();
    }

    // A daemon killed right before and right after the exclusions' step: the next one undoes all.
    void killedAtTheStepLeavesNothing_data()
    {
        QTest::addColumn<QString>("killAt");
        QTest::newRow("before") << QStringLiteral("split");
        QTest::newRow("after") << QStringLiteral("split:done");
    }

    void killedAtTheStepLeavesNothing()
    {
        QFETCH(QString, killAt);
        m_daemon.reset();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_KILL_AT"), killAt);
        QVERIFY(startDaemon(m_mounts.pid(), environment));
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            const TunnelReply started = await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(),
                                                           QStringLiteral("provider.test"), {}));
            QVERIFY(!started.ok());
        }
        m_daemon.reset();
        QVERIFY(startDaemon(m_mounts.pid()));
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        QTRY_COMPARE(leftovers(), QString());
    }

private:
    bool startDaemon(qint64 joinMountsOf = 0, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        return startDaemonIn(m_daemon, {QStringLiteral("--excluded-cgroup"), m_excluded, QStringLiteral("--user-cgroups"), m_base},
                             m_lab.enterClient(joinMountsOf), environment);
    }

    bool connectTunnel(TunnelDaemonClient &client)
    {
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"), {}));
        if (!started.ok()) {
            qWarning("start failed: %s\n%s", qPrintable(started.error), m_daemon->log().constData());
            return false;
        }
        for (int waited = 0; waited < kConnectTimeoutMs; waited += 100) {
            if (await(client.currentStage()).stage == TunnelStage::Connected)
                return m_lab.pingThroughTunnel();
            QTest::qWait(100);
        }
        qWarning("never connected:\n%s", m_daemon->log().constData());
        return false;
    }

    // The probe program in the client's namespaces, as root or as `uid`, waiting for its line.
    std::unique_ptr<QProcess> startProbe(quint16 udpPort, quint16 tcpPort, uid_t uid = 0)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        const std::function<void()> enter = m_lab.enterClient(m_mounts.pid());
        process->setChildProcessModifier([enter, uid] {
            enter();
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(119);
        });
        process->start(QStringLiteral("bash"), {QStringLiteral("-c"), kProbeScript, QStringLiteral("probe"),
                                                QString::number(udpPort), QString::number(tcpPort)});
        process->waitForStarted();
        return process;
    }

    bool runProbe(QProcess &process)
    {
        process.write("go\n");
        if (!process.waitForFinished(10000)) {
            qWarning("the probe did not end: %s", process.readAll().constData());
            return false;
        }
        const QByteArray output = process.readAll();
        if (!output.contains("sent"))
            qWarning("probe: %s", output.constData());
        return output.contains("sent");
    }

    int sendFromClient(const SocketProbe &probe)
    {
        int result = -1;
        const QByteArray netns = QFile::encodeName(QStringLiteral("/run/netns/") + m_lab.clientNamespace());
        std::thread sender([&] {
            const int fd = ::open(netns.constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
                result = sendProbe(probe);
            if (fd >= 0)
                ::close(fd);
        });
        sender.join();
        return result;
    }

    // One request line on a connection of its own from a process of `uid` (in group root, which
    // this daemon admits); answers the error code of the reply, or "ok".
    QByteArray requestAs(uid_t uid, const QString &line)
    {
        const QByteArray path = QFile::encodeName(m_daemon->socketPath());
        // The group may reach the socket; the folder around it is the test's own, 0700.
        chmod(QFile::encodeName(m_daemon->directory()).constData(), 0750);
        const QByteArray request = line.toUtf8() + '\n';
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return "no pipe";
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(uid) != 0)
                _exit(1);
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            memcpy(address.sun_path, path.constData(), size_t(std::min<qsizetype>(path.size(), sizeof address.sun_path - 1)));
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                _exit(2);
            if (write(fd, request.constData(), size_t(request.size())) != request.size())
                _exit(3);
            char answer[4096];
            const ssize_t got = read(fd, answer, sizeof answer);
            if (got > 0 && write(pipeFds[1], answer, size_t(got)) != got)
                _exit(4);
            _exit(0);
        }
        close(pipeFds[1]);
        QByteArray answer;
        char buffer[4096];
        for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            answer.append(buffer, got);
        close(pipeFds[0]);
        waitpid(child, nullptr, 0);
        if (answer.contains("\"ok\":true"))
            return "ok";
        const qsizetype code = answer.indexOf("\"code\":\"");
        return code < 0 ? answer : answer.mid(code + 8, answer.indexOf('"', code + 8) - code - 8);
    }

    bool clearSeen()
    {
        return runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.nodeNamespace(), QStringLiteral("nft"),
                                              QStringLiteral("flush set inet splitseen link4")})
                   .exitCode == 0;
    }

    // Whether a packet from the client's own address for address:port reached the node's link.
    bool seenOnLink(const QString &protocol, const QString &address, quint16 port)
    {
        const QString element = QStringLiteral("{ %1 . %2 . %3 . %4 }").arg(kClientAddress, address, protocol).arg(port);
        return runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.nodeNamespace(), QStringLiteral("nft"),
                                              QStringLiteral("get"), QStringLiteral("element"), QStringLiteral("inet"), QStringLiteral("splitseen"),
                                              QStringLiteral("link4"), element})
                   .exitCode == 0;
    }

    // The lab's own check (interface, rules, tables, DNS, wireguard-go) and the cgroups.
    QString leftovers() const
    {
        QString left = m_lab.leftovers();
        if (QFileInfo::exists(m_excluded))
            left += QStringLiteral(" cgroup %1").arg(m_excluded);
        return left.trimmed();
    }

    NamespaceLab m_lab;
    std::unique_ptr<DaemonProcess> m_daemon;
    MountsHolder m_mounts;
    QString m_mount, m_base, m_excluded, m_slice;
};

QTEST_GUILESS_MAIN(TunneldSplitTest)
#include "tst_tunneld_split.moc"
