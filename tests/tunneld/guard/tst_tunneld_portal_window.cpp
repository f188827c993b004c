// The sign-in window of a network that wants a page seen first, with the real daemon, a real
// tunnel and the kill switch on, between two namespaces made for this run: what reaches the node
// over the link while the window is open, after it is closed, after its time ran out (with the
// daemon killed meanwhile, so that only the kernel can end it), and the daemon's own look at a
// page outside the tunnel.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "probe_socket.h"
#include "client/tunnel_daemon_client.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;
using Via = NamespaceLab::Via;

namespace {

constexpr int kWindowSeconds = 6; // the daemon's window here, for the cases that wait it out
// The lab's resolv.conf names it; it lies beyond the node, which records it but cannot answer.
constexpr const char *kNetworkResolver = "10.99.0.53";

struct Probe
{
    const char *name;
    bool tcp;
    const char *address;
    quint16 port;
};

// Every probe is bound to the client's link, around the tunnel's routes: what reaches the node
// then got past the guard alone.
const Probe kProbes[] = {
    {"http", true, "198.51.100.1", 80},
    {"https", true, "198.51.100.1", 443},
    {"http6", true, "2001:db8:99::1", 80},
    {"dns to the network's resolver", false, "10.99.0.53", 53},
    {"dns over tcp to the network's resolver", true, "10.99.0.53", 53},
    {"dns elsewhere", false, "198.51.100.1", 53},
    {"other tcp", true, "198.51.100.1", 8443},
    {"udp to the web port", false, "198.51.100.1", 443},
    {"other udp", false, "198.51.100.1", 9003},
};

const QStringList kWindowPasses{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("http6"),
                                QStringLiteral("dns to the network's resolver"),
                                QStringLiteral("dns over tcp to the network's resolver")};

// Runs `work` on a thread that joins the network namespace `netns`: sockets made there stay in it.
template<typename Work>
bool inNamespace(const QString &netns, Work work)
{
    bool joined = false;
    std::thread runner([&] {
        const int fd = ::open(QFile::encodeName(QStringLiteral("/run/netns/") + netns).constData(), O_RDONLY | O_CLOEXEC);
        joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (joined)
            work();
    });
    runner.join();
    return joined;
}

// A network's check page on the node's side, listening in the node's namespace: answers 204 as
// the open internet does, or a redirect to a sign-in page as a network that wants one does.
class CheckPage : public QObject
{
public:
    bool listen(const QString &netns, quint16 port)
    {
        int fd = -1;
        inNamespace(netns, [&] {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            inet_pton(AF_INET, "198.51.100.1", &address.sin_addr);
            const int yes = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        if (fd < 0 || !m_server.setSocketDescriptor(fd))
            return false;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    ++requests;
                    socket->write(portal ? "HTTP/1.1 302 Found\r\nLocation: http://198.51.100.1/login\r\nContent-Length: 0\r\n\r\n"
                                         : "HTTP/1.1 204 No Content\r\n\r\n");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return true;
    }

    bool portal = true;
    int requests = 0;

private:
    QTcpServer m_server;
};

} // namespace

class TunneldPortalWindowTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        useWireguardGo();
        QVERIFY2(geteuid() == 0, "the sign-in window test needs root (network namespaces, WireGuard, nftables)");
        QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        problem = m_lab.addOutsideNetworks();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(startDaemon());
        // Holds the daemon's private /run (its state folder) for the daemon started after a kill.
        QVERIFY(m_mounts.start(m_lab.enterClient(m_daemon->pid())));
    }

    void init()
    {
        if (!m_daemon)
            QVERIFY(startDaemon(m_mounts.pid()));
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        QCOMPARE(m_lab.leftovers(), QString());
    }

    void cleanupTestCase()
    {
        m_daemon.reset();
        m_mounts.stop();
        m_lab.tearDown();
    }

    // Open: the page, its lookups and nothing else leave, with the tunnel down; renewed, it starts
    // its time again; closed, nothing leaves and the tunnel comes back by itself.
    void openThenClosed()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {QStringLiteral("auto"), false}));
        QCOMPARE(probe(), QStringList());

        const TunnelReply opened = await(client.portalWindow(true));
        QVERIFY2(opened.ok(), qPrintable(opened.error));
        QVERIFY(opened.portalSecondsLeft > 0 && opened.portalSecondsLeft <= kWindowSeconds);
        QVERIFY(m_lab.clientProcesses(QStringLiteral("wireguard-go")).isEmpty()); // the tunnel is down meanwhile
        const TunnelReply during = await(client.currentStage());
        QCOMPARE(during.stage, TunnelStage::Connecting);
        QVERIFY(during.portalSecondsLeft > 0);
        QCOMPARE(probe().join(u'|'), kWindowPasses.join(u'|'));

        QTest::qWait(2000);
        const TunnelReply renewed = await(client.portalWindow(true));
        QVERIFY2(renewed.ok(), qPrintable(renewed.error));
        QCOMPARE(renewed.portalSecondsLeft, kWindowSeconds);

        const TunnelReply closed = await(client.portalWindow(false));
        QVERIFY2(closed.ok(), qPrintable(closed.error));
        QCOMPARE(await(client.currentStage()).portalSecondsLeft, 0);
        QCOMPARE(probe(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, 40000);
        QVERIFY(m_lab.pingThroughTunnel());
        QCOMPARE(probe(), QStringList());
    }

    // The time runs out with no daemon left to close it: the kernel ends the window; the next
    // daemon keeps blocking and brings the tunnel back from the configuration the first one kept.
    void timesOutInTheKernelWithTheDaemonGone()
    {
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            QVERIFY(connectWith(client, {QStringLiteral("auto"), false}));
            const TunnelReply opened = await(client.portalWindow(true));
            QVERIFY2(opened.ok(), qPrintable(opened.error));
            QCOMPARE(probe().join(u'|'), kWindowPasses.join(u'|'));
        }
        QCOMPARE(kill(pid_t(m_daemon->pid()), SIGKILL), 0);
        m_daemon.reset();
        QTest::qWait((kWindowSeconds + 1) * 1000);
        QCOMPARE(probe(), QStringList());

        QVERIFY(startDaemon(m_mounts.pid()));
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply stage = await(client.currentStage());
        QCOMPARE(stage.stage, TunnelStage::Connecting);
        QCOMPARE(stage.portalSecondsLeft, 0);
        QCOMPARE(probe(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, 40000);
        QVERIFY(m_lab.pingThroughTunnel());
        QCOMPARE(probe(), QStringList());
    }

    // The daemon's own end of the time: the window closes and the tunnel comes back.
    void timesOutAndTheTunnelComesBack()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {QStringLiteral("auto"), false}));
        QVERIFY(await(client.portalWindow(true)).ok());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).portalSecondsLeft, 0, (kWindowSeconds + 2) * 1000);
        QCOMPARE(probe(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, 40000);
        QVERIFY(m_lab.pingThroughTunnel());
    }

    // The kill switch turned off meanwhile: nothing holds the network, the window ends at once.
    void endsWithTheKillSwitch()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {QStringLiteral("auto"), false}));
        QVERIFY(await(client.portalWindow(true)).ok());
        QVERIFY(await(client.setGuard({QStringLiteral("off"), false})).ok());
        QCOMPARE(await(client.currentStage()).portalSecondsLeft, 0);
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, 40000);
        QVERIFY(m_lab.pingThroughTunnel());
    }

    // Only while the user wants to be connected and the kill switch holds the traffic.
    void refusedWhenNothingBlocks_data()
    {
        QTest::addColumn<bool>("tunnel");
        QTest::addColumn<QString>("killSwitch");
        QTest::newRow("no tunnel") << false << QStringLiteral("auto");
        QTest::newRow("kill switch off") << true << QStringLiteral("off");
    }

    void refusedWhenNothingBlocks()
    {
        QFETCH(bool, tunnel);
        QFETCH(QString, killSwitch);
        TunnelDaemonClient client(m_daemon->socketPath());
        if (tunnel)
            QVERIFY(connectWith(client, {killSwitch, false}));
        const TunnelReply opened = await(client.portalWindow(true));
        QCOMPARE(opened.code, ErrorCode::Refused);
        QCOMPARE(await(client.currentStage()).portalSecondsLeft, 0);
        if (tunnel)
            QCOMPARE(await(client.currentStage()).stage, TunnelStage::Connected);
    }

    // The daemon's look at a check page passes the guard (marked, to that page only) and tells a
    // sign-in page from the open internet; the same page from any other socket stays blocked.
    void probeSeesThePageOutsideTheTunnel()
    {
        CheckPage page;
        QVERIFY(page.listen(m_lab.nodeNamespace(), 8080));
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(connectWith(client, {QStringLiteral("auto"), false}));
        const QString url = QStringLiteral("http://198.51.100.1:8080/generate_204");

        const TunnelReply portal = await(client.checkNetwork(url));
        QVERIFY2(portal.ok(), qPrintable(portal.error));
        QVERIFY(portal.probeReached);
        QCOMPARE(portal.probeStatus, 302);
        page.portal = false;
        const TunnelReply open = await(client.checkNetwork(url));
        QVERIFY2(open.ok(), qPrintable(open.error + QString::fromLocal8Bit(m_daemon->log())));
        QCOMPARE(open.probeStatus, 204);
        QCOMPARE(page.requests, 2);

        int error = 0;
        inNamespace(m_lab.clientNamespace(), [&] {
            SocketProbe other;
            other.address = QHostAddress(QStringLiteral("198.51.100.1"));
            other.port = 8080;
            other.tcp = true;
            other.device = m_lab.clientLink().toLatin1();
            error = sendProbe(other);
        });
        QCOMPARE(error, ECONNREFUSED); // the guard's reset, not the page
        QCOMPARE(page.requests, 2);

        const TunnelReply refused = await(client.checkNetwork(QStringLiteral("https://198.51.100.1/")));
        QCOMPARE(refused.code, ErrorCode::Refused);
    }

private:
    bool startDaemon(qint64 joinMountsOf = 0)
    {
        return startDaemonIn(m_daemon, {QStringLiteral("--portal-window"), QString::number(kWindowSeconds)}, m_lab.enterClient(joinMountsOf));
    }

    bool connectWith(TunnelDaemonClient &client, const TunnelGuard &guard)
    {
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"), guard));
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

    // Sends every probe from the client's link; answers those that reached the node. A TCP probe to
    // an address the node holds must end refused (by the guard's reset or the node's), never by a
    // timeout.
    QStringList probe()
    {
        if (const QString cleared = m_lab.clearArrivals(); !cleared.isEmpty())
            return {cleared};
        QList<int> errors;
        const QByteArray link = m_lab.clientLink().toLatin1();
        const bool joined = inNamespace(m_lab.clientNamespace(), [&] {
            for (const Probe &probe : kProbes) {
                SocketProbe packet;
                packet.address = QHostAddress(QString::fromLatin1(probe.address));
                packet.port = probe.port;
                packet.tcp = probe.tcp;
                packet.device = link;
                errors << sendProbe(packet);
            }
            // Its refusal comes after the node has seen every probe before it.
            SocketProbe last;
            last.address = QHostAddress(kNodeAddress);
            last.port = 9010;
            last.tcp = true;
            sendProbe(last);
        });
        if (!joined)
            return {QStringLiteral("could not join the client namespace")};
        QStringList left;
        for (qsizetype i = 0; i < errors.size(); ++i) {
            const Probe &probe = kProbes[i];
            const QString protocol = probe.tcp ? QStringLiteral("tcp") : QStringLiteral("udp");
            if (m_lab.arrived(Via::Link, protocol, QString::fromLatin1(probe.address), probe.port))
                left << QString::fromLatin1(probe.name);
            const bool nodeHolds = QByteArray(probe.address) != kNetworkResolver;
            if (probe.tcp && nodeHolds && errors[i] != ECONNREFUSED)
                left << QStringLiteral("(%1 failed with errno %2)").arg(QString::fromLatin1(probe.name)).arg(errors[i]);
        }
        return left;
    }

    NamespaceLab m_lab;
    std::unique_ptr<DaemonProcess> m_daemon;
    MountsHolder m_mounts;
};

QTEST_GUILESS_MAIN(TunneldPortalWindowTest)
#include "tst_tunneld_portal_window.moc"
