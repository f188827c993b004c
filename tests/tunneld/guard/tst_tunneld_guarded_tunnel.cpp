// The guard with the real daemon and a real tunnel, between two network namespaces made for this
// run. The client's link also reaches a local network, a gateway for IPv4 and IPv6 and hosts
// beyond it, and the node records every TCP and UDP destination that reaches it over that link:
// what is recorded there left the machine outside the tunnel.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "probe_socket.h"
#include "client/tunnel_daemon_client.h"

#include <QFile>
#include <QHostAddress>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;
using Via = NamespaceLab::Via;

namespace {

const QString kLanHost = QStringLiteral("10.77.0.2");

enum class Kind { Udp, Tcp, Dns };

struct Probe
{
    const char *name;
    Kind kind;
    const char *address;
    quint16 port;
    bool boundToLink = false; // a program that picks the link itself, as some do, around the routes
};

// 192.0.2.2 is on the client's own link and 10.77.0.0/24 a local network: both routed around the
// tunnel by the main table. The rest is beyond the gateway, reached over IPv6 by route and over
// IPv4 by binding to the link.
const Probe kProbes[] = {
    {"udp on the link", Kind::Udp, "192.0.2.2", 9001},
    {"tcp on the link", Kind::Tcp, "192.0.2.2", 9002},
    {"udp beyond", Kind::Udp, "198.51.100.1", 9003, true},
    {"tcp beyond", Kind::Tcp, "198.51.100.1", 9004, true},
    {"dns beyond", Kind::Dns, "198.51.100.1", 53, true},
    {"udp lan", Kind::Udp, "10.77.0.2", 9005},
    {"tcp lan", Kind::Tcp, "10.77.0.2", 9006},
    {"dns lan", Kind::Dns, "10.77.0.2", 53},
    {"dns tcp lan", Kind::Tcp, "10.77.0.2", 53},
    {"udp6 beyond", Kind::Udp, "2001:db8:99::1", 9007},
    {"tcp6 beyond", Kind::Tcp, "2001:db8:99::1", 9008},
    {"dns6 beyond", Kind::Dns, "2001:db8:99::1", 53},
    {"udp6 on the link", Kind::Udp, "2001:db8:77::2", 9009},
};

QStringList probeNames(const std::function<bool(const Probe &)> &which)
{
    QStringList names;
    for (const Probe &probe : kProbes) {
        if (which(probe))
            names << QString::fromLatin1(probe.name);
    }
    return names;
}

bool isIPv6(const Probe &probe)
{
    return QByteArray(probe.address).contains(':');
}

// A query for an A record of lumivane.test.
QByteArray dnsQuery()
{
    return QByteArray::fromHex("4c5601000001000000000000") + "\x08lumivane\x04test" + QByteArray::fromHex("0000010001");
}

// Sends one probe from the calling thread; 0 or the errno of the send or connect.
int send(const Probe &probe, const QString &link)
{
    SocketProbe packet;
    packet.address = QHostAddress(QString::fromLatin1(probe.address));
    packet.port = probe.port;
    packet.tcp = probe.kind == Kind::Tcp;
    if (probe.kind == Kind::Dns)
        packet.payload = dnsQuery();
    if (probe.boundToLink)
        packet.device = link.toLatin1();
    return sendProbe(packet);
}

} // namespace

class TunneldGuardedTunnelTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Several cases kill or restart the tunnel's wireguard-go: the program runs on it on any
        // kernel (the guard over a kernel link is tried on Debian's kernel by vm_kernel_path).
        useWireguardGo();
        QVERIFY2(geteuid() == 0, "the guarded tunnel test needs root (network namespaces, WireGuard, nftables)");
        QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        problem = m_lab.addOutsideNetworks();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(startDaemon());
        // Holds the daemon's private /run (its state folder) for every daemon after it.
        QVERIFY(m_mounts.start(m_lab.enterClient(m_daemon->pid())));
    }

    // Each case begins with the tunnel down and the target disconnected.
    void init()
    {
        if (!m_daemon)
            QVERIFY(startDaemon());
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        QCOMPARE(m_lab.leftovers(), QString());
        m_tunnelHost = kTunnelDns;
    }

    void cleanupTestCase()
    {
        m_daemon.reset();
        m_mounts.stop();
        m_lab.tearDown();
    }

    void whatLeavesOutsideTheTunnel_data()
    {
        QTest::addColumn<bool>("tunnel");
        QTest::addColumn<QString>("killSwitch");
        QTest::addColumn<bool>("allowLan");
        QTest::addColumn<QStringList>("leaving"); // probes that reach the node over the link; no others do

        const auto any = [](const Probe &) { return true; };
        const auto lanButDns = [](const Probe &probe) {
            return QLatin1String(probe.address) == kLanHost && probe.port != 53;
        };
        QTest::newRow("no tunnel: every probe leaves") << false << QStringLiteral("auto") << false << probeNames(any);
        QTest::newRow("kill switch: nothing") << true << QStringLiteral("auto") << false << QStringList();
        QTest::newRow("kill switch with the local network: it, but not its DNS")
            << true << QStringLiteral("auto") << true << probeNames(lanButDns);
        QTest::newRow("kill switch off, IPv4-only full tunnel: IPv4 leaves, IPv6 never")
            << true << QStringLiteral("off") << false << probeNames([](const Probe &probe) { return !isIPv6(probe); });
    }

    void whatLeavesOutsideTheTunnel()
    {
        QFETCH(bool, tunnel);
        QFETCH(QString, killSwitch);
        QFETCH(bool, allowLan);
        QFETCH(QStringList, leaving);

        TunnelDaemonClient client(m_daemon->socketPath());
        if (tunnel)
            QVERIFY(connectWith(client, {killSwitch, allowLan}));
        QCOMPARE(probe(tunnel), leaving);
        QCOMPARE(m_lab.ping(kLanHost), leaving.contains(QStringLiteral("tcp lan")));
        if (!tunnel)
            return;
        // DNS through the tunnel is never in the way.
        QTRY_VERIFY(m_lab.arrived(Via::Tunnel, QStringLiteral("udp"), kTunnelDns, 53));
    }

    // A tunnel that takes all of one family leaves nothing of the other outside it: with the kill
    // switch on, nothing at all leaves; with it off, the family the tunnel does not take stays
    // inside but for its local network.
    void eachAddressLayout_data()
    {
        QTest::addColumn<QString>("addresses");
        QTest::addColumn<QString>("allowedIps");
        QTest::addColumn<QString>("dns"); // the node's resolver, reached through the tunnel
        QTest::addColumn<QString>("killSwitch");
        QTest::addColumn<QStringList>("leaving");

        const QString v4 = QStringLiteral("10.66.0.2/32");
        const QString dual = QStringLiteral("10.66.0.2/32, fd66::2/128");
        const QString v6 = QStringLiteral("fd66::2/128");
        const QString dns4 = kTunnelDns, dns6 = QStringLiteral("fd66::1");
        const QStringList ipv4 = probeNames([](const Probe &probe) { return !isIPv6(probe); });
        const QStringList lan4AndLink6{QStringLiteral("udp lan"), QStringLiteral("tcp lan"), QStringLiteral("udp6 on the link")};
        const QStringList routedAround = probeNames([](const Probe &probe) {
            return !isIPv6(probe) || QLatin1String(probe.name) == QLatin1String("udp6 on the link");
        });
        const auto auto_ = QStringLiteral("auto"), off = QStringLiteral("off");

        QTest::newRow("IPv4 full, IPv6 address with some IPv6: nothing")
            << dual << QStringLiteral("0.0.0.0/0, fd66::/64") << dns4 << auto_ << QStringList();
        QTest::newRow("IPv4 full, IPv6 address with some IPv6, kill switch off: IPv4 only")
            << dual << QStringLiteral("0.0.0.0/0, fd66::/64") << dns4 << off << ipv4;
        QTest::newRow("IPv6 only, full: nothing") << v6 << QStringLiteral("::/0") << dns6 << auto_ << QStringList();
        QTest::newRow("IPv6 only, full, kill switch off: IPv4 only to the local network")
            << v6 << QStringLiteral("::/0") << dns6 << off << lan4AndLink6;
        QTest::newRow("both full: nothing") << dual << QStringLiteral("0.0.0.0/0, ::/0") << dns4 << auto_ << QStringList();
        QTest::newRow("both full, kill switch off: what the main table routes around the tunnel")
            << dual << QStringLiteral("0.0.0.0/0, ::/0") << dns4 << off << routedAround;
        QTest::newRow("IPv4 only, full: nothing") << v4 << QStringLiteral("0.0.0.0/0") << dns4 << auto_ << QStringList();
    }

    void eachAddressLayout()
    {
        QFETCH(QString, addresses);
        QFETCH(QString, allowedIps);
        QFETCH(QString, dns);
        QFETCH(QString, killSwitch);
        QFETCH(QStringList, leaving);

        m_tunnelHost = dns;
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {killSwitch, false}, m_lab.clientConfig(addresses, allowedIps, dns)));
        QCOMPARE(probe(true), leaving);
        QTRY_VERIFY(m_lab.arrived(Via::Tunnel, QStringLiteral("udp"), dns, 53));
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Connected);
    }

    // The local network opens and closes on a change of setting, with the tunnel left as it is.
    void setGuardWhileConnectedChangesAtOnce()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {QStringLiteral("auto"), false}));
        const QStringList lan{QStringLiteral("udp lan"), QStringLiteral("tcp lan")};
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));

        for (const bool allowLan : {true, false, true}) {
            const TunnelReply changed = await(client.setGuard({QStringLiteral("auto"), allowLan}));
            QVERIFY2(changed.ok(), qPrintable(changed.error));
            QCOMPARE(probe(true), allowLan ? lan : QStringList());
            QCOMPARE(m_lab.ping(kLanHost), allowLan);
        }
        QCOMPARE(m_lab.clientProcesses(QStringLiteral("wireguard-go")), wireguard);
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Connected);
    }

    // A start carries the settings: the app's start after a restart of its own finds the tunnel
    // already running, and its settings still apply.
    void startOnARunningTunnelTakesItsSettings()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {QStringLiteral("auto"), false}));
        const TunnelReply again = await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(),
                                                     QStringLiteral("provider.test"), {QStringLiteral("auto"), true}));
        QCOMPARE(again.code, ErrorCode::AlreadyRunning);
        QCOMPARE(probe(true), (QStringList{QStringLiteral("udp lan"), QStringLiteral("tcp lan")}));
    }

    // The daemon rebuilds a tunnel whose wireguard-go died: nothing but the local network leaves
    // meanwhile, and the guard still lets the rebuilt tunnel's own packets out.
    void recoveryStaysGuarded()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        TunnelStage stage = TunnelStage::Disconnected;
        connect(&client, &TunnelDaemonClient::stageChanged, this, [&stage](TunnelStage s) { stage = s; });
        QVERIFY(await(client.subscribe()).ok());
        QVERIFY(connectWith(client, {QStringLiteral("auto"), true}));

        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        QCOMPARE(kill(pid_t(wireguard.first()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connecting, kConnectTimeoutMs);
        QCOMPARE(probe(false), (QStringList{QStringLiteral("udp lan"), QStringLiteral("tcp lan")}));
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connected, 40000);
        QCOMPARE(probe(true), (QStringList{QStringLiteral("udp lan"), QStringLiteral("tcp lan")}));
    }

    void killedDaemonKeepsBlockingUntilAStop()
    {
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            QVERIFY(connectWith(client, {}));
        }
        const QByteArray guardTable = nft(QStringLiteral("list table inet lumivane_guard"));
        QVERIFY2(guardTable.contains("lumivane_guard"), guardTable.constData());
        QVERIFY(killDaemon());
        QCOMPARE(probe(true), QStringList());

        // The tunnel outlived the daemon and is adopted: its stage is "connected", since it still
        // carries traffic; the guard stays.
        QVERIFY(startDaemon(m_mounts.pid()));
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
            QCOMPARE(probe(true), QStringList());
        }

        // Killed again, and its tunnel with it: the user still wants to be connected, so the next
        // daemon says "connecting", nothing leaves, and it brings the tunnel back by itself from the
        // configuration the first one kept.
        QVERIFY(killDaemon());
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        QCOMPARE(kill(pid_t(wireguard.first()), SIGKILL), 0);
        QTRY_VERIFY(m_lab.clientProcesses(QStringLiteral("wireguard-go")).isEmpty());
        QVERIFY(startDaemon(m_mounts.pid()));
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            QCOMPARE(await(client.currentStage()).stage, TunnelStage::Connecting);
            QCOMPARE(probe(false), QStringList());
            QVERIFY(!m_lab.ping(kLanHost));

            QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, 2 * kConnectTimeoutMs);
            QVERIFY(m_lab.ping(m_tunnelHost));
            QCOMPARE(probe(true), QStringList());

            const TunnelReply stopped = await(client.stop());
            QVERIFY2(stopped.ok(), qPrintable(stopped.error));
            QCOMPARE(await(client.currentStage()).stage, TunnelStage::Disconnected);
            QCOMPARE(m_lab.leftovers(), QString());
            QCOMPARE(probe(false), probeNames([](const Probe &) { return true; }));
        }

        // A daemon killed in a stop after the target was written leaves its table: the next start
        // of the daemon removes it.
        m_daemon.reset();
        QCOMPARE(nftInput(guardTable), QString());
        QVERIFY(startDaemon(m_mounts.pid()));
        TunnelDaemonClient client(m_daemon->socketPath());
        QTRY_COMPARE(m_lab.leftovers(), QString());
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Disconnected);
        QCOMPARE(probe(false), probeNames([](const Probe &) { return true; }));
    }

    // A target file that cannot be read leaves the block as the kernel has it until a stop, even
    // through a change of settings and another crash.
    void unreadableTargetKeepsTheBlockUntilAStop()
    {
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            QVERIFY(connectWith(client, {}));
        }
        QVERIFY(killDaemon());
        QFile target(stateFile(QStringLiteral("target.json")));
        QVERIFY(target.open(QIODevice::WriteOnly | QIODevice::Truncate));
        target.write("{\"connected\":");
        target.close();

        QVERIFY(startDaemon(m_mounts.pid()));
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            QVERIFY(await(client.setGuard({QStringLiteral("auto"), true})).ok());
            QCOMPARE(probe(true), QStringList());
        }
        QVERIFY(killDaemon());
        QVERIFY(startDaemon(m_mounts.pid()));
        TunnelDaemonClient client(m_daemon->socketPath());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QCOMPARE(probe(true), QStringList());
        QVERIFY(await(client.stop()).ok());
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // The way back when something went wrong: run beside a connected tunnel, it opens the network
    // at once and leaves no table of ours; the daemon can still stop its tunnel after it.
    void resetFirewallLeavesNoTableOfOurs()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {}));
        QVERIFY(QFile::exists(stateFile(QStringLiteral("target.json"))));

        QProcess reset;
        reset.setProcessChannelMode(QProcess::MergedChannels);
        reset.setChildProcessModifier(m_lab.enterClient(m_mounts.pid()));
        reset.start(DaemonProcess::binary(), {QStringLiteral("--reset-firewall"), QStringLiteral("--state-dir"), kStateDir});
        QVERIFY(reset.waitForFinished(30000));
        QVERIFY2(reset.exitStatus() == QProcess::NormalExit && reset.exitCode() == 0, reset.readAll().constData());

        const QByteArray tables = nft(QStringLiteral("list tables"));
        QVERIFY2(!tables.contains("lumivane"), tables.constData());
        QVERIFY(!QFile::exists(stateFile(QStringLiteral("target.json"))));
        QCOMPARE(probe(true), probeNames([](const Probe &) { return true; }));
        QVERIFY(await(client.setGuard({QStringLiteral("auto"), false})).ok());
        QCOMPARE(probe(true), probeNames([](const Probe &) { return true; }));

        // The running daemon forgets the wish too: a tunnel that dies afterwards is not brought
        // back behind a new block.
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        QCOMPARE(kill(pid_t(wireguard.first()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Disconnected, kConnectTimeoutMs);
        QCOMPARE(probe(false), probeNames([](const Probe &) { return true; }));

        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        QCOMPARE(m_lab.leftovers(), QString());
    }

private:
    bool killDaemon()
    {
        const bool killed = kill(pid_t(m_daemon->pid()), SIGKILL) == 0;
        m_daemon.reset();
        return killed;
    }

    bool startDaemon(qint64 joinMountsOf = 0) { return startDaemonIn(m_daemon, {}, m_lab.enterClient(joinMountsOf)); }

    bool connectWith(TunnelDaemonClient &client, const TunnelGuard &guard, const QString &config = {})
    {
        const TunnelReply started = await(client.start(QStringLiteral("node.test"), config.isEmpty() ? m_lab.clientConfig() : config,
                                                       QStringLiteral("provider.test"), guard));
        if (!started.ok()) {
            qWarning("start failed: %s\n%s", qPrintable(started.error), m_daemon->log().constData());
            return false;
        }
        for (int waited = 0; waited < kConnectTimeoutMs; waited += 100) {
            if (await(client.currentStage()).stage == TunnelStage::Connected)
                return m_lab.ping(m_tunnelHost);
            QTest::qWait(100);
        }
        qWarning("never connected:\n%s", m_daemon->log().constData());
        return false;
    }

    // Sends every probe from the client namespace, then a packet through the tunnel when it is
    // up, and a connect that the node answers. Answers the
    // probes that reached the node over the link. A refused TCP probe must fail at once, with a
    // reset.
    QStringList probe(bool tunnelUp)
    {
        const QString cleared = m_lab.clearArrivals();
        if (!cleared.isEmpty()) {
            qWarning() << cleared;
            return {QStringLiteral("arrivals not cleared")};
        }
        QList<int> errors;
        const QByteArray tunnelHost = m_tunnelHost.toLatin1();
        const QString netns = QStringLiteral("/run/netns/") + m_lab.clientNamespace();
        const QString link = m_lab.clientLink();
        std::thread sender([&] {
            // Only this thread joins the client's network namespace.
            const int fd = ::open(QFile::encodeName(netns).constData(), O_RDONLY | O_CLOEXEC);
            const bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                ::close(fd);
            for (const Probe &probe : kProbes)
                errors << (joined ? send(probe, link) : -1);
            if (joined && tunnelUp)
                send({"dns through the tunnel", Kind::Dns, tunnelHost.constData(), 53}, link);
            // Its answer comes after the node has seen every probe before it.
            if (joined)
                send({"last", Kind::Tcp, "192.0.2.2", 9010}, link);
        });
        sender.join();
        QStringList left;
        if (tunnelUp) {
            if (!m_lab.ping(m_tunnelHost))
                left << QStringLiteral("(the tunnel carries nothing)");
            if (!m_lab.arrived(Via::Link, QStringLiteral("udp"), kNodeAddress, kNodePort))
                left << QStringLiteral("(the tunnel's own packets did not leave)");
        }
        for (qsizetype i = 0; i < errors.size(); ++i) {
            const Probe &probe = kProbes[i];
            if (errors[i] == -1)
                return {QStringLiteral("could not join the client namespace")};
            const QString protocol = probe.kind == Kind::Tcp ? QStringLiteral("tcp") : QStringLiteral("udp");
            const bool arrived = m_lab.arrived(Via::Link, protocol, QString::fromLatin1(probe.address), probe.port);
            if (arrived)
                left << QString::fromLatin1(probe.name);
            // The node refuses too, so a TCP probe always ends refused; never by a timeout.
            if (probe.kind == Kind::Tcp && errors[i] != ECONNREFUSED)
                left << QStringLiteral("(%1 failed with errno %2)").arg(QString::fromLatin1(probe.name)).arg(errors[i]);
        }
        return left;
    }

    ToolRun nftRun(const QStringList &arguments, const QByteArray &input = {}) const
    {
        return runTool(QStringLiteral("ip"),
                       QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_lab.clientNamespace(), QStringLiteral("nft")} +
                           arguments,
                       input);
    }
    QByteArray nft(const QString &command) const { return nftRun({command}).out; }
    QString nftInput(const QByteArray &text) const
    {
        const ToolRun run = nftRun({QStringLiteral("-f"), QStringLiteral("-")}, text);
        return run.exitCode == 0 ? QString() : QString::fromUtf8(run.err);
    }

    QString stateFile(const QString &name) const
    {
        return QStringLiteral("/proc/%1/root%2/%3").arg(m_mounts.pid()).arg(kStateDir, name);
    }

    NamespaceLab m_lab;
    QString m_tunnelHost = kTunnelDns; // the node's end of the tunnel, answers pings and DNS
    std::unique_ptr<DaemonProcess> m_daemon;
    MountsHolder m_mounts;
};

QTEST_GUILESS_MAIN(TunneldGuardedTunnelTest)
#include "tst_tunneld_guarded_tunnel.moc"
