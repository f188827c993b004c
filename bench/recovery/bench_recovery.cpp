// Measures the daemon's recovery over a real tunnel between two network namespaces, under traffic
// (a ping through the tunnel every 50 ms):
//   - from the client's link coming back after an outage to the first answer through the tunnel
//     (median of 5 outages), target 2 s;
//   - from the node's death to the daemon's "connecting" push, target 20 s.
// Prints figures; asserts nothing. Needs root.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "client/tunnel_daemon_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using lumivane::tunneld::TunnelStage;
using Side = NamespaceLab::Side;

namespace {

constexpr int kOutages = 5;
constexpr int kOutageMs = 8000; // as long as the link-loss test's

// Answers through the tunnel, by their wall-clock time (ping -D), read as they come.
class Probe
{
public:
    // The handler runs only while an event loop turns, so code that waits for an answer has to
    // wait with QTest::qWait; a plain sleep would leave lastAnswerMs() stale.
    explicit Probe(const NamespaceLab &lab)
    {
        m_ping.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_ping, &QProcess::readyRead, [this] {
            while (m_ping.canReadLine()) {
                const QByteArray line = m_ping.readLine();
                // Replies alone pass: ping's banner has no leading stamp, and an unreachable
                // notice has no "bytes from". A line opening "[1700000000.250000]" has its bracket
                // at index 18, so 17 characters are parsed and stored as 1700000000250 ms.
                if (line.startsWith('[') && line.contains("bytes from"))
                    m_lastAnswerMs = qint64(line.mid(1, line.indexOf(']') - 1).toDouble() * 1000.0);
            }
        });
        m_ping.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), lab.clientNamespace(), QStringLiteral("ping"),
                                            QStringLiteral("-D"), QStringLiteral("-n"), QStringLiteral("-i"), QStringLiteral("0.05"),
                                            QStringLiteral("10.66.0.1")});
        m_ping.waitForStarted(5000);
    }
    ~Probe()
    {
        m_ping.kill();
        m_ping.waitForFinished(3000);
    }
    qint64 lastAnswerMs() const { return m_lastAnswerMs; }

private:
    QProcess m_ping;
    qint64 m_lastAnswerMs = 0;
};

// An accepted start is not yet a connection, so the stage is polled for up to 20 s. Running out of
// time is not itself a failure: the ping at the end decides.
bool connectTunnel(TunnelDaemonClient &client, const NamespaceLab &lab)
{
    if (!await(client.start(QStringLiteral("node.test"), lab.clientConfig(), QStringLiteral("provider.test"))).ok())
        return false;
    QElapsedTimer waited;
    waited.start();
    while (await(client.currentStage()).stage != TunnelStage::Connected && waited.elapsed() < 20000)
        QTest::qWait(100);
    return lab.pingThroughTunnel();
}

double linkRestoredToFirstPacket(NamespaceLab &lab, TunnelDaemonClient &client)
{
    std::vector<double> seconds;
    // One ping runs through every outage, so traffic is already being tried when the link returns.
    Probe probe(lab);
    for (int round = 0; round < kOutages; ++round) {
        lab.ip(Side::Client, {QStringLiteral("link"), QStringLiteral("set"), lab.veth(Side::Client), QStringLiteral("down")});
        QTest::qWait(kOutageMs);
        // Wall-clock time, because ping's stamps are too. Taken before the link is raised, it
        // makes the figure include that command, and answers from before the outage stay at or
        // below it and cannot end the wait.
        const qint64 restored = QDateTime::currentMSecsSinceEpoch();
        lab.ip(Side::Client, {QStringLiteral("link"), QStringLiteral("set"), lab.veth(Side::Client), QStringLiteral("up")});
        // Both waits of the round share this clock, so the 60 s for the stage also count from the
        // link's return.
        QElapsedTimer waited;
        waited.start();
        while (probe.lastAnswerMs() <= restored && waited.elapsed() < 60000)
            QTest::qWait(10);
        if (probe.lastAnswerMs() <= restored) {
            std::printf("outage %d: no traffic within 60 s\n", round + 1);
            return -1;
        }
        // With the link back at 10000 ms and an answer stamped 11250 ms, this records 1.25 s.
        // Pings leave 50 ms apart, which limits how fine the figure can be.
        seconds.push_back(double(probe.lastAnswerMs() - restored) / 1000.0);
        std::printf("outage %d: first answer %.3f s after the link came back\n", round + 1, seconds.back());
        // The next outage starts from a settled tunnel.
        while (await(client.currentStage()).stage != TunnelStage::Connected && waited.elapsed() < 60000)
            QTest::qWait(100);
        QTest::qWait(2000);
    }
    std::sort(seconds.begin(), seconds.end());
    // The middle of the sorted values, index 2 of 5. An even kOutages would give the upper of the
    // two middle ones.
    return seconds[seconds.size() / 2];
}

double deadNodeToConnecting(NamespaceLab &lab, const QString &socketPath)
{
    // Never read here: it lives to the end of the function to keep traffic in the tunnel while the
    // node is dead.
    Probe probe(lab);
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write("{\"id\":1,\"op\":\"subscribe\"}\n");
    QTest::qWait(2000); // traffic flows and is answered
    QElapsedTimer clock;
    clock.start();
    lab.killNode();
    while (clock.elapsed() < 60000) {
        // Lines already buffered are taken first, since waitForReadyRead reports only new data.
        // Its 100 ms limit lets the 60 s bound be checked again.
        if (!socket.canReadLine() && !socket.waitForReadyRead(100))
            continue;
        while (socket.canReadLine()) {
            // With exceptions off, a malformed line gives a discarded value that is_object()
            // rejects; objects without an "event" key fall back to an empty string and are passed
            // over.
            const auto line = nlohmann::json::parse(socket.readLine().toStdString(), nullptr, false);
            if (line.is_object() && line.value("event", std::string()) == "stage" && line.value("stage", std::string()) == "connecting")
                return double(clock.elapsed()) / 1000.0;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (geteuid() != 0) {
        std::printf("bench_recovery needs root (network namespaces, WireGuard)\n");
        return 1;
    }
    NamespaceLab lab;
    if (const QString problem = lab.setUp(); !problem.isEmpty()) {
        std::printf("lab: %s\n", qPrintable(problem));
        return 1;
    }
    // Declared after the lab, so it is destroyed first, while the lab still exists.
    DaemonProcess daemon;
    if (!daemon.start({}, QProcessEnvironment::systemEnvironment(), lab.enterClient())) {
        std::printf("daemon did not start: %s\n", daemon.log().constData());
        return 1;
    }
    TunnelDaemonClient client(daemon.socketPath());
    if (!connectTunnel(client, lab)) {
        std::printf("the tunnel did not come up:\n%s\n", daemon.log().constData());
        return 1;
    }
    // The outages come first because the second measurement kills the node, which they need for
    // their answers.
    const double restored = linkRestoredToFirstPacket(lab, client);
    const double dead = deadNodeToConnecting(lab, daemon.socketPath());
    await(client.stop());
    std::printf("%-52s median %7.3f s (n=%d, %d s outages)   target <= 2 s\n", "link restored -> first packet through the tunnel",
                restored, kOutages, kOutageMs / 1000);
    std::printf("%-52s        %7.3f s                          target <= 20 s\n", "dead node under traffic -> \"connecting\" push", dead);
    // Only a measurement that gave up, returning -1, fails the run. A dead-node figure of 35 s
    // misses its target and still exits with 0.
    return restored >= 0 && dead >= 0 ? 0 : 1;
}
