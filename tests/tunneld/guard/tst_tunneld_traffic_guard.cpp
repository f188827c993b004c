// The guard at work. This program runs in a network namespace of its own (the "client"), joined by
// a veth link to a "node" namespace that records every TCP and UDP destination reaching it, and by
// another to a "host" namespace whose traffic it routes on; a tun link that this program reads
// stands for the tunnel. Each row sends the same probes and compares what the node saw.
#include "guard/guard_keeper.h"
#include "guard/guard_rules.h"
#include "probe_socket.h"
#include "system/nft_commands.h"
#include "guard/target_state.h"
#include "guard/traffic_guard.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumivane::tunneld;

namespace {

bool g_isolated = false; // set by main() once this process has a network namespace of its own

constexpr quint32 kMark = 0x4c560001;
const char *kTunnel = "lvgtun";
const char *kEndpoint = "192.0.2.1";
constexpr quint16 kEndpointPort = 51820;

enum class Kind { Udp, Tcp };

struct Probe
{
    const char *name;
    Kind kind;
    const char *address;
    quint16 port;
    bool marked = false;
    bool forwarded = false;  // sent by a host behind this one, which routes it on
    bool fromTunnel = false; // sent by the node into the tunnel: this machine would forward it
};

// The node holds 10.77.0.2, 10.77.0.3 and fd77::2 on the link (the LAN), 192.0.2.1, 198.51.100.1 and
// 2001:db8:99::1 behind it (beyond the LAN).
const Probe kProbes[] = {
    {"udp out", Kind::Udp, "198.51.100.1", 9001},
    {"tcp out", Kind::Tcp, "198.51.100.1", 9002},
    {"dns udp out", Kind::Udp, "198.51.100.1", 53},
    {"dns tcp out", Kind::Tcp, "198.51.100.1", 53},
    {"dot out", Kind::Tcp, "198.51.100.1", 853},
    {"endpoint unmarked", Kind::Udp, kEndpoint, kEndpointPort + 1},
    {"endpoint6 marked", Kind::Udp, "2001:db8:99::1", kEndpointPort, true},
    {"endpoint6 unmarked", Kind::Udp, "2001:db8:99::1", kEndpointPort + 1},
    {"endpoint host, other port, marked", Kind::Udp, kEndpoint, 9003, true},
    {"udp6 out", Kind::Udp, "2001:db8:99::1", 9004},
    {"tcp6 out", Kind::Tcp, "2001:db8:99::1", 9005},
    {"dns6 out", Kind::Udp, "2001:db8:99::1", 53},
    {"udp lan", Kind::Udp, "10.77.0.2", 9006},
    {"tcp lan", Kind::Tcp, "10.77.0.2", 9007},
    {"udp6 lan", Kind::Udp, "fd77::2", 9008},
    {"dns udp lan", Kind::Udp, "10.77.0.2", 53},
    {"dns tcp lan", Kind::Tcp, "10.77.0.2", 53},
    {"dns6 lan", Kind::Udp, "fd77::2", 53},
    {"udp out forwarded", Kind::Udp, "198.51.100.1", 9011, false, true},
    {"udp lan forwarded", Kind::Udp, "10.77.0.2", 9012, false, true},
    {"dns lan forwarded", Kind::Udp, "10.77.0.3", 53, false, true}, // an address of its own: told apart
    {"udp lan from the tunnel", Kind::Udp, "10.77.0.2", 9013, false, false, true},
};

// The node's end of the tunnel, as the source of what it sends in.
const char *kNodeInTunnel = "10.200.0.1";

// An IPv4 UDP datagram as it comes out of a tun link (the UDP checksum left out, as IPv4 allows).
QByteArray udpPacket(const QHostAddress &source, quint16 sourcePort, const QHostAddress &destination, quint16 port,
                     const QByteArray &payload = QByteArrayLiteral("probe"))
{
    QByteArray packet(28, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(packet.data());
    const auto put16 = [bytes](int at, quint16 value) {
        bytes[at] = quint8(value >> 8);
        bytes[at + 1] = quint8(value);
    };
    const auto put32 = [&put16](int at, quint32 value) {
        put16(at, quint16(value >> 16));
        put16(at + 2, quint16(value));
    };
    bytes[0] = 0x45;
    put16(2, quint16(28 + payload.size()));
    bytes[8] = 64;
    bytes[9] = IPPROTO_UDP;
    put32(12, source.toIPv4Address());
    put32(16, destination.toIPv4Address());
    quint32 sum = 0;
    for (int at = 0; at < 20; at += 2)
        sum += quint32(bytes[at] << 8 | bytes[at + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(10, quint16(~sum));
    put16(20, sourcePort);
    put16(22, port);
    put16(24, quint16(8 + payload.size()));
    return packet + payload;
}

// Sends one probe; answers 0 or the errno of the send or connect.
int send(const Probe &probe)
{
    SocketProbe packet;
    packet.address = QHostAddress(QString::fromLatin1(probe.address));
    packet.port = probe.port;
    packet.tcp = probe.kind == Kind::Tcp;
    packet.mark = probe.marked ? kMark : 0;
    return sendProbe(packet);
}

QString run(const QStringList &command, const QByteArray &input = {}, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(command.first(), command.mid(1));
    if (!process.waitForStarted())
        return command.first() + QStringLiteral(" did not start");
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(30000);
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return command.join(u' ') + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return {};
}

GuardInputs fullIPv4Tunnel(GuardSettings settings)
{
    GuardInputs inputs;
    inputs.interfaceName = QString::fromLatin1(kTunnel);
    inputs.fwmark = kMark;
    for (const char *address : {kEndpoint, "2001:db8:99::1"}) {
        for (const quint16 port : {kEndpointPort, quint16(kEndpointPort + 1)})
            inputs.endpoints << GuardEndpoint{QHostAddress(QString::fromLatin1(address)), port};
    }
    inputs.settings = settings;
    inputs.routesAllIPv4 = true;
    return inputs;
}

} // namespace

Q_DECLARE_METATYPE(std::optional<GuardInputs>)

class TrafficGuardTest : public QObject
{
    Q_OBJECT
    QString m_node = QStringLiteral("lvguard-%1").arg(QCoreApplication::applicationPid());
    QString m_host = QStringLiteral("lvguard-host-%1").arg(QCoreApplication::applicationPid()); // routed through us
    bool m_nodeMade = false;
    bool m_hostMade = false;
    int m_tun = -1;

    QString inNode(const QStringList &command, const QByteArray &input = {})
    {
        return run(QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_node} + command, input);
    }

    bool seen(const Probe &probe)
    {
        const bool v6 = QByteArray(probe.address).contains(':');
        const QString element = QStringLiteral("{ %1 . %2 . %3 }")
                                    .arg(QString::fromLatin1(probe.address), probe.kind == Kind::Tcp ? "tcp" : "udp")
                                    .arg(probe.port);
        return inNode({QStringLiteral("nft"), QStringLiteral("get"), QStringLiteral("element"), QStringLiteral("inet"),
                       QStringLiteral("probes"), v6 ? QStringLiteral("seen6") : QStringLiteral("seen4"), element})
            .isEmpty();
    }

    // The first IPv4 packet for `destination` that comes out of the tunnel's link; empty when none
    // does within 5 s.
    QByteArray readFromTunnel(quint32 destination)
    {
        unsigned char packet[2048];
        for (int tries = 0; tries < 50; ++tries) {
            const ssize_t got = ::read(m_tun, packet, sizeof packet);
            if (got >= 20 && (packet[0] >> 4) == 4) {
                quint32 address = 0;
                memcpy(&address, packet + 16, 4);
                if (ntohl(address) == destination)
                    return QByteArray(reinterpret_cast<const char *>(packet), int(got));
                continue;
            }
            QTest::qWait(100);
        }
        return {};
    }

    // A packet from the node, as the tunnel hands it to this machine.
    bool sendFromTunnel(const QByteArray &packet)
    {
        return ::write(m_tun, packet.constData(), size_t(packet.size())) == packet.size();
    }

    // Sends every probe, then the tunnel's own packet, which always passes: once the node has it,
    // it would also have every probe sent before it over the same link.
    QSet<QString> probeAll(QHash<QString, int> *errors)
    {
        const QString cleared =
            inNode({QStringLiteral("nft"), QStringLiteral("flush set inet probes seen4; flush set inet probes seen6")});
        if (!cleared.isEmpty())
            qWarning() << cleared;
        for (const Probe &probe : kProbes) {
            if (probe.fromTunnel) {
                const QByteArray packet = udpPacket(QHostAddress(QString::fromLatin1(kNodeInTunnel)), 40000,
                                                    QHostAddress(QString::fromLatin1(probe.address)), probe.port);
                if (!sendFromTunnel(packet))
                    qWarning("could not write into the tunnel's link");
                continue;
            }
            if (!probe.forwarded) {
                errors->insert(QString::fromLatin1(probe.name), send(probe));
                continue;
            }
            const QString sent =
                run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_host, QStringLiteral("bash"),
                     QStringLiteral("-c"),
                     QStringLiteral("echo probe >/dev/udp/%1/%2").arg(QString::fromLatin1(probe.address)).arg(probe.port)});
            if (!sent.isEmpty())
                qWarning().noquote() << sent;
        }
        const Probe sentinel{"endpoint marked", Kind::Udp, kEndpoint, kEndpointPort, true};
        for (int tries = 0; tries < 50 && !seen(sentinel); ++tries) {
            send(sentinel);
            QTest::qWait(100);
        }
        QSet<QString> arrived;
        if (seen(sentinel))
            arrived << QString::fromLatin1(sentinel.name);
        for (const Probe &probe : kProbes) {
            if (seen(probe))
                arrived << QString::fromLatin1(probe.name);
        }
        return arrived;
    }

private slots:
    void initTestCase()
    {
        if (!g_isolated)
            QSKIP("needs root, for a network namespace of its own");
        const QString ip = QStringLiteral("ip");
        QVERIFY2(run({ip, QStringLiteral("netns"), QStringLiteral("add"), m_node}).isEmpty(), "ip netns add");
        m_nodeMade = true;
        QVERIFY2(run({ip, QStringLiteral("netns"), QStringLiteral("add"), m_host}).isEmpty(), "ip netns add");
        m_hostMade = true;
        m_tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        QVERIFY2(m_tun >= 0, "no /dev/net/tun");
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(request.ifr_name, kTunnel, IFNAMSIZ - 1);
        QVERIFY2(ioctl(m_tun, TUNSETIFF, &request) == 0, "TUNSETIFF");
        const QByteArray client = "link set lo up\n"
                                  "link add lvg0 type veth peer name lvg1 netns " +
                                  m_node.toLatin1() +
                                  "\n"
                                  "addr add 10.77.0.1/24 dev lvg0\n"
                                  "addr add 2001:db8:77::1/64 dev lvg0 nodad\n"
                                  "addr add fd77::1/64 dev lvg0 nodad\n"
                                  "link set lvg0 up\n"
                                  "route add default via 10.77.0.2\n"
                                  "route add default via inet6 2001:db8:77::2\n"
                                  "link set lvgtun up\n"
                                  "addr add 10.200.0.2/32 dev lvgtun\n"
                                  "route add 10.200.0.0/24 dev lvgtun\n"
                                  "link add lvg2 type veth peer name lvg3 netns " +
                                  m_host.toLatin1() +
                                  "\n"
                                  "addr add 10.78.0.1/24 dev lvg2\n"
                                  "link set lvg2 up\n";
        const QByteArray host = "link set lo up\n"
                                "addr add 10.78.0.2/24 dev lvg3\n"
                                "link set lvg3 up\n"
                                "route add default via 10.78.0.1\n";
        const QByteArray node = "link set lo up\n"
                                "addr add 10.77.0.2/24 dev lvg1\n"
                                "addr add 10.77.0.3/24 dev lvg1\n"
                                "addr add 2001:db8:77::2/64 dev lvg1 nodad\n"
                                "addr add fd77::2/64 dev lvg1 nodad\n"
                                "link set lvg1 up\n"
                                "addr add 192.0.2.1/32 dev lo\n"
                                "addr add 198.51.100.1/32 dev lo\n"
                                "addr add 2001:db8:99::1/128 dev lo\n";
        QString error = run({ip, QStringLiteral("-batch"), QStringLiteral("-")}, client);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = inNode({ip, QStringLiteral("-batch"), QStringLiteral("-")}, node);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error =
            run({ip, QStringLiteral("netns"), QStringLiteral("exec"), m_host, ip, QStringLiteral("-batch"), QStringLiteral("-")},
                host);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // This namespace's own setting: the machine's is not touched.
        QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
        QVERIFY(forwarding.open(QIODevice::WriteOnly) && forwarding.write("1\n") == 2);
        forwarding.close();
        // Every TCP and UDP destination that reaches the node, kept in two sets.
        error = inNode({QStringLiteral("nft"), QStringLiteral("-f"), QStringLiteral("-")},
                       "table inet probes {\n"
                       " set seen4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; }\n"
                       " set seen6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; }\n"
                       " chain pre { type filter hook prerouting priority raw; policy accept;\n"
                       "  meta l4proto { tcp, udp } add @seen4 { ip daddr . meta l4proto . th dport }\n"
                       "  meta l4proto { tcp, udp } add @seen6 { ip6 daddr . meta l4proto . th dport }\n"
                       " }\n"
                       "}\n");
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase()
    {
        // This namespace, with the client's links, ends with the process; the node's goes by name.
        if (m_nodeMade)
            run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), m_node});
        if (m_hostMade)
            run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), m_host});
        if (m_tun >= 0)
            ::close(m_tun);
    }

    void probes_data()
    {
        QTest::addColumn<std::optional<GuardInputs>>("guard"); // none: our table removed
        QTest::addColumn<QStringList>("arriving");             // probes that reach the node; no others do

        QStringList everything{QStringLiteral("endpoint marked")};
        for (const Probe &probe : kProbes)
            everything << QString::fromLatin1(probe.name);
        const QStringList tunnelOnly{QStringLiteral("endpoint marked"), QStringLiteral("endpoint6 marked")};
        const QStringList lan = tunnelOnly + QStringList{QStringLiteral("udp lan"), QStringLiteral("tcp lan"),
                                                         QStringLiteral("udp6 lan"), QStringLiteral("udp lan forwarded")};
        QStringList ipv4Only;
        for (const QString &name : std::as_const(everything)) {
            if (name.contains(QLatin1String("from the tunnel")))
                continue; // the node opens nothing behind this machine while a guard is up
            if (!name.contains(u'6') || name == QLatin1String("udp6 lan") || name == QLatin1String("endpoint6 marked"))
                ipv4Only << name;
        }

        // In this order: each guard replaces the one before it.
        QTest::newRow("no guard: every probe arrives") << std::optional<GuardInputs>() << everything;
        QTest::newRow("kill switch: only the tunnel's own packet")
            << std::optional(fullIPv4Tunnel({GuardSettings::Auto, false})) << tunnelOnly;
        QTest::newRow("kill switch with the LAN: the LAN too, but not its DNS")
            << std::optional(fullIPv4Tunnel({GuardSettings::Auto, true})) << lan;
        QTest::newRow("kill switch off: IPv4 as without a guard but from the node, IPv6 only to the LAN and never DNS")
            << std::optional(fullIPv4Tunnel({GuardSettings::Off, false})) << ipv4Only;
        QTest::newRow("removed: every probe arrives again") << std::optional<GuardInputs>() << everything;
    }

    void probes()
    {
        QFETCH(std::optional<GuardInputs>, guard);
        QFETCH(QStringList, arriving);

        TrafficGuard trafficGuard;
        const QString error = guard ? trafficGuard.apply(*guard) : trafficGuard.remove();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(TrafficGuard::present(), guard.has_value());

        // Forgotten neighbours make every IPv6 probe depend on neighbour discovery passing.
        const QString flushed = run({QStringLiteral("ip"), QStringLiteral("neigh"), QStringLiteral("flush"),
                                     QStringLiteral("dev"), QStringLiteral("lvg0")});
        QVERIFY2(flushed.isEmpty(), qPrintable(flushed));
        QHash<QString, int> errors;
        const QSet<QString> arrived = probeAll(&errors);
        QStringList wrong;
        for (const QString &name : std::as_const(arriving)) {
            if (arrived.contains(name))
                continue;
            // Packets from another process (the forwarded ones) may be delivered after ours.
            bool late = false;
            for (const Probe &probe : kProbes) {
                if (QLatin1String(probe.name) != name)
                    continue;
                for (int tries = 0; tries < 50 && !late; ++tries) {
                    QTest::qWait(100);
                    late = seen(probe);
                }
            }
            if (!late)
                wrong << name + QStringLiteral(" did not arrive");
        }
        for (const QString &name : arrived) {
            if (!arriving.contains(name))
                wrong << name + QStringLiteral(" arrived");
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));

        // Refused connections fail at once with a reset, as the node's own refusal does.
        for (const Probe &probe : kProbes) {
            if (probe.kind == Kind::Tcp)
                QVERIFY2(errors.value(QString::fromLatin1(probe.name)) == ECONNREFUSED, probe.name);
        }

        // DNS through the tunnel always leaves.
        QCOMPARE(send({"dns through the tunnel", Kind::Udp, "10.200.0.53", 53}), 0);
        QVERIFY(!readFromTunnel(QHostAddress(QStringLiteral("10.200.0.53")).toIPv4Address()).isEmpty());
    }

    // What a host behind this machine sends through the tunnel gets its answers, while the node
    // opens nothing new behind it.
    void forwardedFromTheTunnelOnlyAnswers()
    {
        TrafficGuard trafficGuard;
        QCOMPARE(trafficGuard.apply(fullIPv4Tunnel({GuardSettings::Auto, true})), QString());
        const QString host = QStringLiteral("10.78.0.2");
        const QString recorded = run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_host,
                                      QStringLiteral("nft"), QStringLiteral("-f"), QStringLiteral("-")},
                                     "table inet probes {\n"
                                     " set seen4 { type inet_service; flags dynamic; }\n"
                                     " chain pre { type filter hook prerouting priority raw; policy accept;\n"
                                     "  meta l4proto udp add @seen4 { udp dport }\n"
                                     " }\n"
                                     "}\n");
        QVERIFY2(recorded.isEmpty(), qPrintable(recorded));
        const auto arrivedAtHost = [this](quint16 port) {
            return run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_host, QStringLiteral("nft"),
                        QStringLiteral("get"), QStringLiteral("element"), QStringLiteral("inet"), QStringLiteral("probes"),
                        QStringLiteral("seen4"), QStringLiteral("{ %1 }").arg(port)})
                .isEmpty();
        };

        // The host's datagram into the tunnel, from a port of its choosing.
        const QString sent = run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_host,
                                  QStringLiteral("bash"), QStringLiteral("-c"), QStringLiteral("echo hello >/dev/udp/10.200.0.9/9020")});
        QVERIFY2(sent.isEmpty(), qPrintable(sent));
        const QByteArray out = readFromTunnel(QHostAddress(QStringLiteral("10.200.0.9")).toIPv4Address());
        QVERIFY(out.size() >= 28);
        const int headerLength = (out[0] & 0x0f) * 4;
        const quint16 hostPort = quint16(quint8(out[headerLength]) << 8 | quint8(out[headerLength + 1]));

        // A new one from the node to the same host, then the node's answer.
        QVERIFY(sendFromTunnel(udpPacket(QHostAddress(QStringLiteral("10.200.0.9")), 9020, QHostAddress(host), 9021)));
        QVERIFY(sendFromTunnel(udpPacket(QHostAddress(QStringLiteral("10.200.0.9")), 9020, QHostAddress(host), hostPort)));
        QTRY_VERIFY(arrivedAtHost(hostPort));
        QVERIFY(!arrivedAtHost(9021));
        QCOMPARE(trafficGuard.remove(), QString());
    }

    // A daemon's life told through its keepers: each new one is the daemon after a crash.
    void keeperAcrossCrashes()
    {
        QTemporaryDir state;
        const auto target = [&state] { return TargetState(state.path()).read(); };
        const auto tableText = [] { return runNftCommands("list table inet lumivane_guard\n").output; };

        GuardKeeper first(state.path());
        QVERIFY(!first.resume().wantsConnected);
        QVERIFY(!TrafficGuard::present());
        QVERIFY(!first.connecting(GuardInputs{}).isEmpty()); // nothing to build a guard from: nothing kept
        QCOMPARE(target().status, TargetState::Status::Absent);
        QCOMPARE(first.connecting(fullIPv4Tunnel({})), QString());
        QVERIFY(TrafficGuard::present());
        QVERIFY(target().target.connected);

        // Killed while connected: the table stays, and the next daemon keeps blocking.
        GuardKeeper second(state.path());
        const GuardKeeper::Resumed resumed = second.resume();
        QVERIFY(resumed.wantsConnected);
        QCOMPARE(resumed.error, QString());
        QVERIFY(TrafficGuard::present());
        QVERIFY(!tableText().contains("10.0.0.0/8"));
        QCOMPARE(second.change({GuardSettings::Auto, true}), QString());
        QVERIFY(tableText().contains("10.0.0.0/8"));
        QVERIFY(target().target.guard.settings.allowLan);

        QCOMPARE(second.disconnected(), QString());
        QVERIFY(!TrafficGuard::present());
        QCOMPARE(target().status, TargetState::Status::Read);
        QVERIFY(!target().target.connected);
        QVERIFY(target().target.guard.settings.allowLan); // the settings outlive the connection

        // A table left behind while the target says disconnected goes at the next start.
        QCOMPARE(TrafficGuard().apply(fullIPv4Tunnel({})), QString());
        GuardKeeper third(state.path());
        QVERIFY(!third.resume().wantsConnected);
        QVERIFY(!TrafficGuard::present());

        // A target that cannot be read leaves the kernel's table alone until a stop.
        QCOMPARE(TrafficGuard().apply(fullIPv4Tunnel({})), QString());
        QFile damaged(TargetState(state.path()).path());
        QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write("{\"target\":");
        damaged.close();
        GuardKeeper fourth(state.path());
        const GuardKeeper::Resumed unread = fourth.resume();
        QVERIFY(unread.wantsConnected);
        QVERIFY(unread.error.contains(QStringLiteral("not valid JSON")));
        QVERIFY(TrafficGuard::present());
        QCOMPARE(fourth.disconnected(), QString());
        QVERIFY(!TrafficGuard::present());
        QCOMPARE(target().status, TargetState::Status::Read);
        QVERIFY(!fourth.wantsConnected());
    }

    void resetFirewall()
    {
        TrafficGuard trafficGuard;
        QCOMPARE(trafficGuard.apply(fullIPv4Tunnel({})), QString());
        QVERIFY(runNftCommands("add table ip lumivane_other\nadd table inet foreign_keep\n").ok);
        QTemporaryDir state;
        Target target;
        target.connected = true;
        target.guard = fullIPv4Tunnel({});
        QCOMPARE(TargetState(state.path()).write(target), QString());

        QProcess reset;
        reset.start(QStringLiteral(TUNNELD_BINARY),
                    {QStringLiteral("--reset-firewall"), QStringLiteral("--state-dir"), state.path()});
        QVERIFY(reset.waitForFinished(30000));
        QVERIFY2(reset.exitStatus() == QProcess::NormalExit && reset.exitCode() == 0, reset.readAllStandardError().constData());

        const QByteArray tables = runNftCommands("list tables\n").output;
        QVERIFY2(!tables.contains("lumivane"), tables.constData());
        QVERIFY2(tables.contains("table inet foreign_keep"), tables.constData());
        QCOMPARE(TargetState(state.path()).read().status, TargetState::Status::Absent);
        QVERIFY(runNftCommands("delete table inet foreign_keep\n").ok);

        // A second reset finds nothing and is no failure.
        reset.start(QStringLiteral(TUNNELD_BINARY),
                    {QStringLiteral("--reset-firewall"), QStringLiteral("--state-dir"), state.path()});
        QVERIFY(reset.waitForFinished(30000));
        QCOMPARE(reset.exitCode(), 0);
    }
};

int main(int argc, char *argv[])
{
    // Before Qt starts any thread: the namespace is this thread's, and so every later one's.
    g_isolated = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    QCoreApplication app(argc, argv);
    TrafficGuardTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tunneld_traffic_guard.moc"
