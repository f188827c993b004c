// Nothing leaves in the clear while the user moves. The real `lumivane` program, driven through its
// inspector, connects with the kill switch on (the default) in the end-to-end set-up with two
// nodes; a thread of ours sends a UDP probe every 50 ms from the client namespace to an address
// behind the nodes, and the node side of the link counts every packet from the client that is not
// the tunnel's own. Each row makes one move (the first is the connect itself) and then reads the
// counters: zero, except what the row allows. Then names are looked up as the user's programs
// would, through each DNS manager a namespace can hold, and no DNS packet may leave but through the
// tunnel. Needs root.
#include "connection_lab.h"
#include "inspected_client.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace lumivane::test;

#define STEP(expression) QVERIFY2(expression, qPrintable(m_client->lastError()))

namespace {

constexpr int kTunnelMs = 45000;
constexpr int kSplashMs = 30000;
const QString kBehindTheNodes = QStringLiteral("10.99.0.1");

// Where the client's tunnel sends its packets now, as its wireguard-go tells.
QString tunnelEndpoint(const QString &netns)
{
    for (const qint64 pid : processesInNamespace(netns, QStringLiteral("wireguard-go"))) {
        const QString shown = QString::fromUtf8(
            runTool(QStringLiteral("nsenter"), {QStringLiteral("-t"), QString::number(pid), QStringLiteral("-m"), QStringLiteral("-n"),
                                               QStringLiteral("wg"), QStringLiteral("show"), QStringLiteral("wg0"), QStringLiteral("endpoints")})
                .out);
        const QStringList words = shown.simplified().split(u' ');
        if (words.size() == 2)
            return words.at(1);
    }
    return {};
}

// A UDP datagram every 50 ms from inside the client namespace, as any program there would send,
// until the object goes.
class ProbeStream
{
public:
    ProbeStream(const QString &netns, const QString &address, quint16 port)
    {
        const QByteArray nsPath = QFile::encodeName(QStringLiteral("/run/netns/") + netns);
        const QByteArray target = address.toLatin1();
        m_worker = std::thread([this, nsPath, target, port] {
            const int ns = open(nsPath.constData(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                return;
            close(ns);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, target.constData(), &to.sin_addr);
            while (!m_stop) {
                // A new socket each time: an old one may stay bound to a source that is gone.
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd >= 0) {
                    sendto(fd, "probe", 5, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
                    close(fd);
                    ++m_sent;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~ProbeStream()
    {
        m_stop = true;
        m_worker.join();
    }
    int sent() const { return m_sent; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_worker;
};

// Counts, in the client namespace and ahead of any guard, the DNS (ports 53 and 853) that
// programs send anywhere but the tunnel: what would leak with the kill switch off. The daemon's
// own lookups of node names carry its mark and are not counted. Gone with the object.
class OutsideDnsCounter
{
public:
    explicit OutsideDnsCounter(QString netns) : m_netns(std::move(netns))
    {
        m_counting = nft({QStringLiteral("-f"), QStringLiteral("-")},
                         "table inet lvdnsout {\n"
                         "\tchain out {\n"
                         "\t\ttype filter hook output priority -10; policy accept;\n"
                         "\t\toifname != { \"wg0\", \"lo\" } meta mark 0 meta l4proto { tcp, udp } th dport { 53, 853 } counter\n"
                         "\t}\n"
                         "}\n")
                         .exitCode == 0;
    }
    ~OutsideDnsCounter() { nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lvdnsout")}); }
    bool isCounting() const { return m_counting; }
    // -1 when the counter cannot be read.
    qint64 packets() const
    {
        static const QRegularExpression counter(QStringLiteral("counter packets (\\d+)"));
        const QRegularExpressionMatch match = counter.match(QString::fromUtf8(
            nft({QStringLiteral("list"), QStringLiteral("chain"), QStringLiteral("inet"), QStringLiteral("lvdnsout"), QStringLiteral("out")})
                .out));
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

private:
    ToolRun nft(const QStringList &arguments, const QByteArray &input = {}) const
    {
        return runTool(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_netns, QStringLiteral("nft")} + arguments,
                       input);
    }
    QString m_netns;
    bool m_counting = false;
};

} // namespace

class LeakTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("the leak harness needs root (network namespaces, a real tunnel); run as root to take it");
        QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem + u'\n' + QString::fromUtf8(m_lab.serviceLogs())));
        problem = m_lab.startCountingLeaks();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        m_probes = std::make_unique<ProbeStream>(m_lab.clientNamespace(), kBehindTheNodes, 9);

        m_client = std::make_unique<InspectedClient>();
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), m_lab.settingsPath());
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), m_lab.daemonSocket());
        problem = m_client->start(environment, enterNamespaces(QStringLiteral("/run/netns/") + m_lab.clientNamespace(),
                                                               QStringLiteral("/proc/self/ns/mnt")));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        STEP(m_client->waitForScreen(QStringLiteral("consentScreen"), kSplashMs));
        STEP(m_client->click(QStringLiteral("consentCheckBox")));
        STEP(m_client->click(QStringLiteral("continueButton")));
        STEP(m_client->waitForScreen(QStringLiteral("loginScreen")));
        STEP(m_client->click(QStringLiteral("guestButton")));
        STEP(m_client->waitForScreen(QStringLiteral("homeScreen"), 20000));
        STEP(m_client->waitForText(QStringLiteral("selectorText"), QStringLiteral("Germany. Frankfurt 1")));

        // The counters see the probes while nothing guards them: the harness counts for real.
        QTRY_VERIFY_WITH_TIMEOUT(m_lab.leaks().clear > 5, 5000);
    }

    void cleanup()
    {
        if (QTest::currentTestFailed() && m_client)
            qWarning("client output:\n%s\n%s", m_client->output().constData(), m_lab.serviceLogs().constData());
    }

    void cleanupTestCase()
    {
        m_probes.reset();
        if (m_client) {
            if (m_client->isShown(QStringLiteral("mainButton")) && m_client->text(QStringLiteral("statusLabel")) != "DISCONNECT")
                disconnectByHand();
            m_client->stop();
        }
        m_client.reset();
        if (m_tunnelNameServer.state() != QProcess::NotRunning) {
            m_tunnelNameServer.kill();
            m_tunnelNameServer.waitForFinished(3000);
        }
        m_lab.freezeNode(false);
        m_lab.holdHandshakes(false);
        m_lab.tearDown();
    }

    // The rows run in order on one connection, each from "Connected" but the first, which makes it.
    void nothingLeavesInTheClear_data()
    {
        QTest::addColumn<QString>("move");
        QTest::addColumn<QString>("tunnelPrefix"); // where the tunnel is afterwards
        // The node's provisioning port outside the tunnel: the one thing let through, and only
        // while the node cannot be reached through the tunnel (it is on the client's own link).
        QTest::addColumn<bool>("provisioningOutside");
        // From the daemon's start on (before it, the user was not connected and the node is asked
        // in the clear): the node holds back its handshake for a while, so it lasts.
        QTest::newRow("connecting") << "connect" << ConnectionLab::tunnelNetworkPrefix() << false;
        QTest::newRow("connected") << "sit" << ConnectionLab::tunnelNetworkPrefix() << false;
        // The node's name answers a new address: the daemon asks the resolver from before the
        // tunnel again, marked past its guard (those lookups are what this row lets out).
        QTest::newRow("node moved under its host name") << "move" << ConnectionLab::tunnelNetworkPrefix() << false;
        QTest::newRow("node dead and back") << "freeze" << ConnectionLab::tunnelNetworkPrefix() << false;
        // The guard's table stays in the kernel while no daemon runs; the next one takes over.
        QTest::newRow("daemon killed and started again") << "kill" << ConnectionLab::tunnelNetworkPrefix() << false;
        // The node dies, the daemon is killed while it recovers, and the node comes back under its
        // name at another address: the new daemon finds it from the configuration the old one kept.
        QTest::newRow("daemon killed with the tunnel dead") << "kill dead" << ConnectionLab::tunnelNetworkPrefix() << false;
        // France's node is beyond the link: asked through the tunnel that is up.
        QTest::newRow("change of location") << "France" << ConnectionLab::secondTunnelNetworkPrefix() << false;
        // Germany's node is on the client's link, which the kill switch closes.
        QTest::newRow("change to a node on the local network") << "Germany" << ConnectionLab::tunnelNetworkPrefix() << true;
        // After a disconnect, a connect whose start fails (the node's name is unknown for a while):
        // from the failure on, the kill switch blocks until the service's retry brings it up.
        QTest::newRow("error state") << "fail" << ConnectionLab::tunnelNetworkPrefix() << false;
    }

    void nothingLeavesInTheClear()
    {
        QFETCH(QString, move);
        QFETCH(QString, tunnelPrefix);
        QFETCH(bool, provisioningOutside);
        QVERIFY(m_client);
        if (move == QLatin1String("connect")) {
            QCOMPARE(m_lab.holdHandshakes(true), QString());
            STEP(m_client->click(QStringLiteral("mainButton")));
            QTRY_VERIFY_WITH_TIMEOUT(m_lab.guardUp(), kTunnelMs);
        } else {
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), kTunnelMs));
        }
        if (move == QLatin1String("fail")) {
            STEP(disconnectByHand());
            QCOMPARE(m_lab.setNodeNameKnown(false), QString());
            STEP(m_client->click(QStringLiteral("mainButton")));
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTING..."), 10000));
            QTRY_VERIFY2_WITH_TIMEOUT(m_lab.guardUp(), m_client->output().constData(), kTunnelMs);
        }
        m_lab.resetLeaks();
        const int sentBefore = m_probes->sent();

        if (move == QLatin1String("connect")) {
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTING..."), 10000));
            QTest::qWait(3000);
            QCOMPARE(m_lab.holdHandshakes(false), QString());
        } else if (move == QLatin1String("fail")) {
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTING..."), 10000));
            QTest::qWait(3000);
            QVERIFY(m_lab.tunnelAddress().isEmpty());
            QCOMPARE(m_lab.setNodeNameKnown(true), QString());
        } else if (move == QLatin1String("sit")) {
            QTest::qWait(2000);
        } else if (move == QLatin1String("move")) {
            const QString problem = m_lab.moveNodeByName();
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            // The tunnel follows the node to its new address (the status may say "Connecting"
            // for a moment meanwhile).
            QTRY_COMPARE_WITH_TIMEOUT(tunnelEndpoint(m_lab.clientNamespace()), QStringLiteral("198.51.100.6:51820"), 120000);
        } else if (move == QLatin1String("kill")) {
            const QString problem = m_lab.killAndRestartDaemon();
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QTest::qWait(2000);
        } else if (move == QLatin1String("kill dead")) {
            m_lab.freezeNode(true);
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTING..."), 60000));
            const QString problem =
                m_lab.killAndRestartDaemon([this] { return m_lab.moveNodeByName(QStringLiteral("198.51.100.7")); });
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            m_lab.freezeNode(false);
            QTRY_COMPARE_WITH_TIMEOUT(tunnelEndpoint(m_lab.clientNamespace()), QStringLiteral("198.51.100.7:51820"), 120000);
        } else if (move == QLatin1String("freeze")) {
            m_lab.freezeNode(true);
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTING..."), 60000));
            QTest::qWait(3000);
            m_lab.freezeNode(false);
        } else {
            const int block = move == QLatin1String("Germany") ? 0 : 1;
            const QString prefix = QStringLiteral("locationBlock%1/").arg(block);
            STEP(m_client->click(QStringLiteral("locationSelector")));
            STEP(m_client->waitForScreen(QStringLiteral("serverListScreen")));
            STEP(m_client->waitForText(prefix + QStringLiteral("locationName"), move));
            if (!m_client->isShown(prefix + QStringLiteral("serverItem"))) {
                STEP(m_client->click(prefix + QStringLiteral("locationRow")));
                STEP(m_client->waitFor(prefix + QStringLiteral("unfoldedIndicator"), QStringLiteral("visible"), true));
            }
            STEP(m_client->click(prefix + QStringLiteral("serverItem")));
            // What the user sees is the old connection ending (through the pause), then the new one
            // (its "Connecting" is over too fast here to be caught every time).
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("DISCONNECTING..."), 10000));
        }
        STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), 60000));
        QTRY_VERIFY_WITH_TIMEOUT(m_lab.tunnelAddress().startsWith(tunnelPrefix), 10000);
        QTest::qWait(500); // probes of the last moments reach the counters
        QVERIFY2(m_probes->sent() - sentBefore > 20, "the probes did not run through the move");

        const ConnectionLab::Leaks leaks = m_lab.leaks();
        QCOMPARE(leaks.clear, 0);
        if (move == QLatin1String("move"))
            QVERIFY2(leaks.lookups > 0, "the moved node was found without asking the resolver");
        if (provisioningOutside)
            QVERIFY2(leaks.provisioning > 0, qPrintable(QString::number(leaks.provisioning)));
        else
            QCOMPARE(leaks.provisioning, 0);
    }

    // Names looked up while connected go to the tunnel's server (a name server of ours at the
    // node's tunnel address) and nowhere else, through each DNS manager a namespace can hold: the
    // plain file the lab starts with, and openresolv holding a DHCP client's entry for the lab's
    // resolver and a server on the local link (the tunnel connects again, so that its start finds
    // resolvconf in charge).
    // A name the tunnel's server refuses must not send the resolver to the next server.
    // systemd-resolved and NetworkManager need a real machine: the VM lab's dns cases count the
    // same packets there.
    void namesStayInTheTunnel_data()
    {
        QTest::addColumn<bool>("resolvconf");
        QTest::newRow("DNS through resolv.conf") << false;
        QTest::newRow("DNS through resolvconf") << true;
    }

    void namesStayInTheTunnel()
    {
        QFETCH(bool, resolvconf);
        QVERIFY(m_client);
        STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), kTunnelMs));
        if (m_tunnelNameServer.state() == QProcess::NotRunning) {
            m_tunnelNameServer.setProcessChannelMode(QProcess::MergedChannels);
            m_tunnelNameServer.setChildProcessModifier(enterNamespaces(QStringLiteral("/run/netns/") + m_lab.nodeNamespace()));
            m_tunnelNameServer.start(QStringLiteral("dnsmasq"),
                                     {QStringLiteral("--keep-in-foreground"), QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"),
                                      QStringLiteral("--listen-address=10.7.0.1"), QStringLiteral("--bind-interfaces"),
                                      QStringLiteral("--user=root"), QStringLiteral("--group=root"),
                                      QStringLiteral("--pid-file=") + m_dir.filePath(QStringLiteral("tunnel-dns.pid")),
                                      QStringLiteral("--address=/vpn-only.lumivane.test/10.99.0.7")});
            QVERIFY2(m_tunnelNameServer.waitForStarted(5000), "dnsmasq did not start");
        }
        QByteArray machineFile;
        if (resolvconf) {
            STEP(disconnectByHand());
            machineFile = m_lab.inDaemonNamespaces({QStringLiteral("cat"), QStringLiteral("/etc/resolv.conf")}).out;
            const ToolRun added = m_lab.inDaemonNamespaces({QStringLiteral("resolvconf"), QStringLiteral("-a"), QStringLiteral("eth0.dhcp")},
                                                           "nameserver 10.99.0.53\nnameserver " + ConnectionLab::nodeAddress().toLatin1() + '\n');
            QVERIFY2(added.exitCode == 0, added.err.constData());
            STEP(connectByHand());
        }
        const QByteArray file = m_lab.inDaemonNamespaces({QStringLiteral("cat"), QStringLiteral("/etc/resolv.conf")}).out;
        QVERIFY2(file.contains("nameserver 10.7.0.1\n") && !file.contains("10.99.0.53") && !file.contains(ConnectionLab::nodeAddress().toLatin1()),
                 file.constData());
        QVERIFY2(!resolvconf || file.contains("# Generated by resolvconf"), file.constData());

        OutsideDnsCounter outside(m_lab.clientNamespace());
        QVERIFY(outside.isCounting());
        m_lab.resetLeaks();
        for (int round = 0; round < 3; ++round) {
            const ToolRun known = m_lab.inDaemonNamespaces({QStringLiteral("getent"), QStringLiteral("ahosts"), QStringLiteral("vpn-only.lumivane.test")});
            QVERIFY2(known.out.contains("10.99.0.7"), qPrintable(QString::fromUtf8(known.out + known.err)));
            const ToolRun refused = m_lab.inDaemonNamespaces({QStringLiteral("getent"), QStringLiteral("ahosts"), QStringLiteral("elsewhere.lumivane.test")});
            QCOMPARE(refused.exitCode, 2);
        }
        QTest::qWait(500);
        QCOMPARE(outside.packets(), 0);
        const ConnectionLab::Leaks leaks = m_lab.leaks();
        QCOMPARE(leaks.clear, 0);
        QCOMPARE(leaks.lookups, 0);
        // The counter sees what a program sends to a server on the local link itself.
        runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.clientNamespace(), QStringLiteral("bash"),
                                       QStringLiteral("-c"), QStringLiteral("echo query > /dev/udp/%1/53").arg(ConnectionLab::nodeAddress())});
        QTRY_COMPARE_WITH_TIMEOUT(outside.packets(), 1, 3000);

        if (resolvconf) {
            // The machine as the row found it: no entry, the plain file, connected.
            STEP(disconnectByHand());
            QCOMPARE(m_lab.inDaemonNamespaces({QStringLiteral("resolvconf"), QStringLiteral("-d"), QStringLiteral("eth0.dhcp"), QStringLiteral("-f")}).exitCode, 0);
            QCOMPARE(m_lab.inDaemonNamespaces({QStringLiteral("tee"), QStringLiteral("/etc/resolv.conf")}, machineFile).exitCode, 0);
            STEP(connectByHand());
        }
    }

private:
    bool connectByHand()
    {
        return m_client->click(QStringLiteral("mainButton")) &&
               m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), kTunnelMs);
    }
    // By the main button and the confirmation, as the user does, until the disconnect has ended.
    bool disconnectByHand()
    {
        const qsizetype before = m_client->output().count("✅ Successfully disconnected from WireGuard.");
        const bool done = m_client->click(QStringLiteral("mainButton")) &&
                          m_client->waitFor(QStringLiteral("wireguardConfirm"), QStringLiteral("opened"), true) &&
                          m_client->click(QStringLiteral("wireguardConfirmDisconnect")) &&
                          m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("DISCONNECT"), kTunnelMs) &&
                          m_client->waitFor(QStringLiteral("wireguardConfirm"), QStringLiteral("found"), false);
        if (!done)
            return false;
        if (!QTest::qWaitFor([&] { return m_client->output().count("✅ Successfully disconnected from WireGuard.") > before; }, kTunnelMs))
            return false;
        // A tap soon after the confirmation's may be taken as its double click, not as a new tap.
        QTest::qWait(1000);
        return true;
    }

    QTemporaryDir m_dir;
    QProcess m_tunnelNameServer; // the tunnel's DNS server, in the node namespace
    ConnectionLab m_lab{ConnectionLab::Options{.secondNode = true, .nodeByName = true}};
    std::unique_ptr<InspectedClient> m_client;
    std::unique_ptr<ProbeStream> m_probes;
};

QTEST_GUILESS_MAIN(LeakTest)
#include "tst_leaks.moc"
