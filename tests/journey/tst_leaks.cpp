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

#include <QFile>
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

#include <nlohmann/json.hpp>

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

// A network that wants a sign-in page seen first, for the sign-in window's rows: its check page
// (a redirect to its sign-in page, on a thread of its own in the node namespace, at
// kSignInPage's address), and counters by kind of what reaches the node from the client outside
// the tunnel. Gone with the object.
const QString kSignInPageAddress = QStringLiteral("10.99.0.1");
const QString kSignInPageUrl = QStringLiteral("http://10.99.0.1/generate_204");
const QString kNetworkResolver = QStringLiteral("10.99.0.53");

// Adds the check page's address to the client's settings file (the check itself stays off until
// a row turns it on in the Settings screen).
bool addSignInPageToSettings(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    auto settings = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
    file.close();
    if (!settings.is_object())
        return false;
    settings["portalProbeUrl"] = kSignInPageUrl.toStdString();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QByteArray::fromStdString(settings.dump(2))) > 0;
}

bool joinNamespace(const QString &netns)
{
    const int fd = ::open(QFile::encodeName(QStringLiteral("/run/netns/") + netns).constData(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return joined;
}

class SignInNetwork
{
public:
    struct Counts
    {
        qint64 dhcp = -1, dns = -1, http = -1, https = -1, other = -1;
    };

    SignInNetwork(QString nodeNamespace, const QString &link) : m_netns(std::move(nodeNamespace))
    {
        const QByteArray in = "iifname \"" + link.toLatin1() + "\" ";
        const QByteArray client = in + "ip saddr " + ConnectionLab::outsideAddress().toLatin1() + ' ';
        m_counting = nft({QStringLiteral("-f"), QStringLiteral("-")},
                         "table inet lvsignin {\n"
                         "\tcounter dhcp {}\n\tcounter dns {}\n\tcounter http {}\n\tcounter https {}\n\tcounter other {}\n"
                         "\tchain in {\n"
                         "\t\ttype filter hook prerouting priority -310; policy accept;\n"
                         "\t\t" + in + "udp sport 68 udp dport 67 counter name dhcp accept\n"
                         "\t\t" + client + "udp dport { 51820, 51821 } accept\n"
                         "\t\t" + client + "ip daddr " + kNetworkResolver.toLatin1() +
                         " meta l4proto { tcp, udp } th dport 53 counter name dns accept\n"
                         "\t\t" + client + "tcp dport 80 counter name http accept\n"
                         "\t\t" + client + "tcp dport 443 counter name https accept\n"
                         "\t\t" + client + "counter name other\n"
                         "\t\t" + in + "meta nfproto ipv6 meta l4proto != ipv6-icmp counter name other\n"
                         "\t}\n"
                         "}\n")
                         .exitCode == 0;
        int listening = -1;
        std::thread([&] {
            if (!joinNamespace(m_netns))
                return;
            listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(80);
            inet_pton(AF_INET, kSignInPageAddress.toLatin1().constData(), &address.sin_addr);
            const int yes = 1;
            setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listening, 16) != 0) {
                ::close(listening);
                listening = -1;
            }
        }).join();
        m_listening = listening;
        if (m_listening < 0)
            return;
        // Each request gets the network's redirect to its sign-in page.
        m_server = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return; // shut down
                const timeval limit{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                QByteArray request;
                char buffer[1024];
                while (!request.contains("\r\n\r\n")) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        break;
                    request.append(buffer, n);
                }
                const char answer[] = "HTTP/1.1 302 Found\r\nLocation: http://10.99.0.1/login\r\nContent-Length: 0\r\n\r\n";
                ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
                ::close(fd);
            }
        });
    }
    ~SignInNetwork()
    {
        if (m_listening >= 0) {
            ::shutdown(m_listening, SHUT_RDWR);
            m_server.join();
            ::close(m_listening);
        }
        nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lvsignin")});
    }
    bool isReady() const { return m_counting && m_listening >= 0; }

    void reset() const
    {
        nft({QStringLiteral("reset"), QStringLiteral("counters"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lvsignin")});
    }
    Counts counts() const
    {
        Counts counts;
        const auto listing = nlohmann::json::parse(
            nft({QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("counters"), QStringLiteral("table"),
                 QStringLiteral("inet"), QStringLiteral("lvsignin")})
                .out.toStdString(),
            nullptr, false);
        if (!listing.is_object() || !listing["nftables"].is_array())
            return counts;
        for (const auto &entry : listing["nftables"]) {
            if (!entry.contains("counter"))
                continue;
            const std::string name = entry["counter"].value("name", std::string());
            const qint64 packets = entry["counter"].value("packets", qint64(0));
            (name == "dhcp" ? counts.dhcp : name == "dns" ? counts.dns : name == "http" ? counts.http
                                            : name == "https" ? counts.https : counts.other) = packets;
        }
        return counts;
    }

    // What a browser sends to sign in (a lookup at the network's resolver, the page over HTTP and
    // HTTPS), and what else a program might send meanwhile (other ports, UDP to the web port),
    // from the client namespace; bound to `device` when given, around the tunnel's routes.
    static void browse(const QString &clientNamespace, const QByteArray &device = {})
    {
        std::thread([&] {
            if (!joinNamespace(clientNamespace))
                return;
            const auto send = [&device](const QString &address, quint16 port, bool tcp) {
                const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
                if (fd < 0)
                    return;
                if (!device.isEmpty())
                    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.constData(), socklen_t(device.size()));
                const timeval limit{3, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                inet_pton(AF_INET, address.toLatin1().constData(), &to.sin_addr);
                // A query for an A record of portal.lumivane.test, or a bare connect.
                const QByteArray query = QByteArray::fromHex("4c5701000001000000000000") + "\x06portal\x08lumivane\x04test" +
                                         QByteArray::fromHex("0000010001");
                if (tcp)
                    ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
                else
                    ::sendto(fd, query.constData(), size_t(query.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                ::close(fd);
            };
            send(kNetworkResolver, 53, false);
            send(kSignInPageAddress, 80, true);
            send(kSignInPageAddress, 443, true);
            send(kSignInPageAddress, 8443, true);
            send(kSignInPageAddress, 443, false);
            send(QStringLiteral("198.51.100.3"), 53, false);
        }).join();
    }

private:
    ToolRun nft(const QStringList &arguments, const QByteArray &input = {}) const
    {
        return runTool(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_netns, QStringLiteral("nft")} + arguments,
                       input);
    }
    QString m_netns;
    bool m_counting = false;
    int m_listening = -1;
    std::thread m_server;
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

        QVERIFY(addSignInPageToSettings(m_lab.settingsPath()));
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

    // A network that wants a sign-in page seen first (its check page redirects), with the node
    // gone quiet behind it: the client offers "Sign in to this network"; while its window is open
    // only DHCP, DNS to the network's resolver, HTTP and HTTPS leave, each counted by kind and
    // nothing else; once it is closed, nothing, and the tunnel comes back. The rows run in order.
    void signInWindow_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("portal window open") << true;
        QTest::newRow("portal window closed") << false;
    }

    void signInWindow()
    {
        QFETCH(bool, open);
        QVERIFY(m_client);
        if (open) {
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), kTunnelMs));
            m_signIn = std::make_unique<SignInNetwork>(m_lab.nodeNamespace(), m_lab.nodeNamespace() + u'v');
            QVERIFY(m_signIn->isReady());
            STEP(setSignInCheck(true));
            m_lab.freezeNode(true);
            STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTING..."), 60000));
            STEP(m_client->waitFor(QStringLiteral("signInButton"), QStringLiteral("visible"), true, 20000));
            STEP(m_client->click(QStringLiteral("signInButton")));
            STEP(m_client->waitFor(QStringLiteral("doneSigningInButton"), QStringLiteral("visible"), true, 20000));
            QVERIFY2(m_client->text(QStringLiteral("portalCountdown")).startsWith(QStringLiteral("Sign-in open: ")),
                     qPrintable(m_client->text(QStringLiteral("portalCountdown"))));

            m_signIn->reset();
            const int sentBefore = m_probes->sent();
            SignInNetwork::browse(m_lab.clientNamespace());
            QTest::qWait(3000);
            QVERIFY(m_probes->sent() - sentBefore > 20);
            const SignInNetwork::Counts counts = m_signIn->counts();
            QVERIFY2(counts.dns > 0 && counts.http > 0 && counts.https > 0,
                     qPrintable(QStringLiteral("dns %1 http %2 https %3").arg(counts.dns).arg(counts.http).arg(counts.https)));
            QCOMPARE(counts.other, 0);
            QVERIFY(counts.dhcp >= 0);
            return;
        }
        QVERIFY(m_signIn);
        // The check first, so that it sends nothing once the window is closed.
        STEP(setSignInCheck(false));
        STEP(m_client->click(QStringLiteral("doneSigningInButton")));
        STEP(m_client->waitFor(QStringLiteral("portalCard"), QStringLiteral("visible"), false, 10000));
        m_signIn->reset();
        m_lab.resetLeaks();
        SignInNetwork::browse(m_lab.clientNamespace(), (m_lab.clientNamespace() + u'v').toLatin1());
        QTest::qWait(2000);
        const SignInNetwork::Counts closed = m_signIn->counts();
        QCOMPARE(closed.dhcp + closed.dns + closed.http + closed.https + closed.other, 0);
        m_lab.freezeNode(false);
        STEP(m_client->waitForText(QStringLiteral("statusLabel"), QStringLiteral("CONNECTED"), 120000));
        QCOMPARE(m_lab.leaks().clear, 0);
        const SignInNetwork::Counts after = m_signIn->counts();
        QCOMPARE(after.dhcp + after.dns + after.http + after.https + after.other, 0);
        m_signIn.reset();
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
    // The Settings screen's "Check for sign-in pages", from the home screen and back.
    bool setSignInCheck(bool on)
    {
        return m_client->click(QStringLiteral("menuButton")) &&
               m_client->waitFor(QStringLiteral("sideMenu"), QStringLiteral("position"), 1, 5000) &&
               m_client->click(QStringLiteral("settingsEntry")) && m_client->waitForScreen(QStringLiteral("settingsScreen")) &&
               (m_client->waitFor(QStringLiteral("portalProbeRowSwitch"), QStringLiteral("checked"), on, 100) ||
                (m_client->click(QStringLiteral("portalProbeRowSwitch")) &&
                 m_client->waitFor(QStringLiteral("portalProbeRowSwitch"), QStringLiteral("checked"), on))) &&
               m_client->click(QStringLiteral("settingsBack")) && m_client->waitForScreen(QStringLiteral("homeScreen"));
    }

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
    std::unique_ptr<SignInNetwork> m_signIn; // through the sign-in window's rows
};

QTEST_GUILESS_MAIN(LeakTest)
#include "tst_leaks.moc"
