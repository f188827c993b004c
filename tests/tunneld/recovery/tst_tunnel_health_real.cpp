/*
 * Builds two network namespaces joined by a veth, runs wireguard-go in each, and judges the
 * client's real counters with TunnelHealth. Setup goes from namespaces to link, keys, devices and
 * addresses, and ends with a ping that forces a handshake. A test then starts a ping as traffic
 * and lets watch() take a sample a second through wg's dump. Killing the node is not undone, so
 * aKilledPeerStalls must stay the last test; Qt Test runs the slots in the order they are
 * declared.
 */
#include "daemon_fixture.h"
#include "namespace_lab.h"
#include "recovery/tunnel_health.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace lumivane::tunneld;
using V = TunnelHealth::Verdict;

// The health judgement over a real WireGuard pair (wireguard-go at both ends, in two namespaces
// joined by a veth): what WireGuard really counts and sends must agree with what the judgement
// assumes. A peer that only receives still answers with its keepalive before the judgement's
// limit; a killed peer is judged stalled.
class TunnelHealthRealTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneWayTrafficIsAnswered();
    void aKilledPeerStalls();

private:
    QString ip(const QStringList &arguments);
    QString startWireguard(QProcess &process, const QString &ns, const QString &link, const QString &settings);
    QString wg(const QProcess &owner, const QStringList &arguments);
    std::optional<DeviceSample> sample();
    void startTraffic(const QString &to);
    void stopTraffic();
    // Samples every second for `seconds`; returns the verdicts.
    QList<V> watch(TunnelHealth &health, int seconds);

    QTemporaryDir m_dir;
    QString m_client, m_node;
    QProcess m_clientWg, m_nodeWg, m_traffic;
    QElapsedTimer m_clock;
};

// Empty on success and the command with its error otherwise, so comparing the result with
// QString() prints the reason for a failure.
QString TunnelHealthRealTest::ip(const QStringList &arguments)
{
    const ToolRun run = runTool(QStringLiteral("ip"), arguments);
    return run.exitCode == 0 ? QString() : QStringLiteral("ip %1: %2").arg(arguments.join(' '), QString::fromUtf8(run.err));
}

// Enters the mount namespace as well as the network one, because the control socket lies in the
// /run that wireguard-go alone sees. A failure gives an empty string, which sample() turns into no
// sample.
QString TunnelHealthRealTest::wg(const QProcess &owner, const QStringList &arguments)
{
    const ToolRun run = runTool(QStringLiteral("nsenter"),
                                QStringList{"-t", QString::number(owner.processId()), "-m", "-n", "wg"} + arguments);
    return run.exitCode == 0 ? QString::fromUtf8(run.out) : QString();
}

// The settings are split at spaces, so no value may hold one, the key file paths under m_dir
// included.
QString TunnelHealthRealTest::startWireguard(QProcess &process, const QString &ns, const QString &link, const QString &settings)
{
    // Its own mount namespace with a private /run: its control socket stays with it.
    return startWireguardGo(process, "/run/netns/" + ns, link, settings.split(' '));
}

void TunnelHealthRealTest::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("needs root for network namespaces");
    for (const char *tool : {"wireguard-go", "wg", "nsenter", "ping"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP(qPrintable(QString("%1 is not installed (scripts/setup-deps)").arg(tool)));
    QVERIFY(m_dir.isValid());
    // The process id keeps runs at the same time out of each other's namespaces. The links need no
    // such suffix, as they are created inside those namespaces.
    const QString pid = QString::number(QCoreApplication::applicationPid());
    m_client = "lvhc-" + pid;
    m_node = "lvhn-" + pid;
    // Order matters: the link command puts its two ends straight into the namespaces, which must
    // exist by then, and addresses need their links.
    for (const QStringList &step : QList<QStringList>{
             {"netns", "add", m_client},
             {"netns", "add", m_node},
             {"link", "add", "hc", "netns", m_client, "type", "veth", "peer", "name", "hn", "netns", m_node},
             {"-n", m_client, "addr", "add", "192.0.2.1/24", "dev", "hc"},
             {"-n", m_node, "addr", "add", "192.0.2.2/24", "dev", "hn"},
             {"-n", m_client, "link", "set", "hc", "up"},
             {"-n", m_node, "link", "set", "hn", "up"}})
        QCOMPARE(ip(step), QString());

    // Leaves the private key in a file, which is how wg takes it, and returns the public key,
    // which wg derives from standard input. The file is closed on return, so its contents are
    // written out before wg reads them.
    auto key = [&](const QString &name) {
        const QByteArray secret = runTool("wg", {"genkey"}).out.trimmed();
        QFile file(m_dir.filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(secret + '\n');
        return QString::fromUtf8(runTool("wg", {"pubkey"}, secret + '\n').out.trimmed());
    };
    const QString clientPublic = key("client.key"), nodePublic = key("node.key");
    // The node is given no endpoint for its peer; it learns the client's address from the first
    // packet, so the client has to speak first.
    QCOMPARE(startWireguard(m_nodeWg, m_node, "wgn",
                            QString("listen-port 51820 private-key %1 peer %2 allowed-ips 10.66.0.2/32")
                                .arg(m_dir.filePath("node.key"), clientPublic)),
             QString());
    // The whole /24 is allowed, not just the node's address, so that packets for an address nobody
    // has still enter the tunnel.
    QCOMPARE(startWireguard(m_clientWg, m_client, "wgc",
                            QString("private-key %1 peer %2 endpoint 192.0.2.2:51820 allowed-ips 10.66.0.0/24")
                                .arg(m_dir.filePath("client.key"), nodePublic)),
             QString());
    for (const QStringList &step : QList<QStringList>{{"-n", m_node, "addr", "add", "10.66.0.1/24", "dev", "wgn"},
                                                      {"-n", m_client, "addr", "add", "10.66.0.2/24", "dev", "wgc"},
                                                      {"-n", m_node, "link", "set", "wgn", "up"},
                                                      {"-n", m_client, "link", "set", "wgc", "up"}})
        QCOMPARE(ip(step), QString());
    // A first handshake, so that what follows starts from a working tunnel.
    QCOMPARE(runTool("ip", {"netns", "exec", m_client, "ping", "-c", "1", "-W", "5", "10.66.0.1"}).exitCode, 0);
    // Both tests share this clock, so sample times count from the end of the setup.
    m_clock.start();
}

void TunnelHealthRealTest::cleanupTestCase()
{
    // Processes go before the namespaces, since a namespace lives on while a process is inside it.
    stopTraffic();
    for (QProcess *p : {&m_clientWg, &m_nodeWg}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
    // A setup that ended early may have left the names empty or a namespace unmade. Deleting a
    // namespace takes its end of the veth along, and with it the other end.
    for (const QString &ns : {m_client, m_node})
        if (!ns.isEmpty() && QFile::exists("/run/netns/" + ns))
            ip({"netns", "delete", ns});
}

std::optional<DeviceSample> TunnelHealthRealTest::sample()
{
    // wg's dump: the interface line, then per peer: key, preshared key, endpoint, allowed ips,
    // latest handshake, rx, tx, persistent keepalive.
    const QStringList lines = wg(m_clientWg, {"show", "wgc", "dump"}).split('\n', Qt::SkipEmptyParts);
    // One line or none means that wg failed or that the device has no peer, and there is nothing
    // to judge.
    if (lines.size() < 2)
        return std::nullopt;
    DeviceSample s{std::chrono::milliseconds(m_clock.elapsed()), {}};
    for (const QString &line : lines.mid(1)) {
        const QStringList f = line.split('\t');
        if (f.size() < 8)
            return std::nullopt;
        // The dump's order is not the sample's: handshake is field 4, rx 5, tx 6. An unset
        // persistent keepalive is printed as "off", which toInt() makes 0.
        s.peers.append({f[0].toLatin1(), f[5].toULongLong(), f[6].toULongLong(), f[4].toLongLong(), f[7].toInt()});
    }
    return s;
}

void TunnelHealthRealTest::startTraffic(const QString &to)
{
    // One ping at a time: starting a QProcess that is still running would not replace it.
    stopTraffic();
    // Sends about three packets a second, so a one-second sample sees tx grow. It has no packet
    // count and runs until stopTraffic().
    m_traffic.start("ip", {"netns", "exec", m_client, "ping", "-q", "-i", "0.3", "-W", "1", to});
    QVERIFY(m_traffic.waitForStarted());
}

void TunnelHealthRealTest::stopTraffic()
{
    if (m_traffic.state() == QProcess::NotRunning)
        return;
    m_traffic.kill();
    m_traffic.waitForFinished(3000);
}

QList<V> TunnelHealthRealTest::watch(TunnelHealth &health, int seconds)
{
    QList<V> verdicts;
    for (int i = 0; i < seconds; ++i) {
        QTest::qWait(1000);
        const std::optional<DeviceSample> s = sample();
        // A failed reading ends the watch early with the verdicts so far, which the caller sees as
        // a shorter list.
        if (!s)
            return verdicts;
        verdicts << health.observe(*s);
    }
    // 0 idle, 1 healthy, 2 unanswered, 3 stalled: one line per phase, for reading a failure
    QString line;
    for (V v : verdicts)
        line += QString::number(int(v));
    qInfo().noquote() << "verdicts, a second apart:" << line;
    return verdicts;
}

void TunnelHealthRealTest::oneWayTrafficIsAnswered()
{
    TunnelHealth health;
    // The baseline is taken before the ping starts, so the first bytes sent already show as growth
    // in the first watched second.
    std::optional<DeviceSample> first = sample();
    QVERIFY(first);
    health.observe(*first);
    // Into the tunnel to an address nobody has: the node's WireGuard receives it and drops it
    // beyond, and answers nothing but its keepalive.
    startTraffic("10.66.0.77");
    // WireGuard sends a keepalive about 10 s after receiving data it has nothing to say back to.
    // Thirteen samples reach past that and stay short of the 15 s limit.
    const QList<V> verdicts = watch(health, 13);
    stopTraffic();
    QVERIFY2(verdicts.contains(V::Unanswered), "the traffic did not go into the tunnel");
    QVERIFY2(verdicts.contains(V::Healthy), "the node's keepalive never came");
    QVERIFY(!verdicts.contains(V::Stalled));
}

void TunnelHealthRealTest::aKilledPeerStalls()
{
    TunnelHealth health;
    startTraffic("10.66.0.1");
    QList<V> verdicts = watch(health, 3);
    // The last verdict counts, not each one: the first sample of a new TunnelHealth is a baseline
    // and cannot be healthy yet.
    QCOMPARE(verdicts.last(), V::Healthy);
    m_nodeWg.kill();
    QVERIFY(m_nodeWg.waitForFinished(3000));
    // Silence shows within the first second or two and the limit is 15 s, so a stall is due at
    // about the 17th sample; 20 leave some room.
    verdicts = watch(health, 20);
    stopTraffic();
    QVERIFY(verdicts.contains(V::Unanswered));
    // Checked on the last verdict, so a stall that lapsed while the node is still dead fails too.
    QCOMPARE(verdicts.last(), V::Stalled);
}

QTEST_GUILESS_MAIN(TunnelHealthRealTest)
#include "tst_tunnel_health_real.moc"
