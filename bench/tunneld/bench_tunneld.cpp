// Measures what the client feels of the daemon: how long a stage query takes through the socket
// (the application asks twice a second), how long a start takes to reach "connected" with a
// real tunnel between two network namespaces, and how a configuration with many AllowedIPs holds
// up the answers to everyone else. Prints figures; asserts nothing. Needs root.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "client/tunnel_daemon_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Summary
{
    double median = 0, p90 = 0, min = 0;
};

// Takes the values by copy, so sorting leaves the caller's samples in order. Percentiles are
// picked by index without interpolation: 2000 samples use indexes 1000 and 1800, while 5 samples
// use 2 and 4, which makes their p90 the slowest round.
Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Indexing or front() on an empty vector would be undefined, so no samples gives zeros.
    if (values.empty())
        return {};
    return {values[values.size() / 2], values[values.size() * 9 / 10], values.front()};
}

void print(const char *what, const Summary &s, const char *unit, std::size_t n)
{
    std::printf("%-44s median %8.3f %s   p90 %8.3f %s   min %8.3f %s   (n=%zu)\n", what, s.median, unit, s.p90, unit, s.min, unit,
                n);
}

void stageQueryRoundTrip()
{
    DaemonProcess daemon;
    const QString interface = QStringLiteral("lvb%1").arg(QCoreApplication::applicationPid() % 1000000);
    if (!daemon.start({QStringLiteral("--interface"), interface})) {
        std::printf("daemon did not start: %s\n", daemon.log().constData());
        return;
    }
    constexpr int kRounds = 2000;

    QLocalSocket socket;
    socket.connectToServer(daemon.socketPath());
    socket.waitForConnected(2000);
    std::vector<double> raw;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        socket.write(QByteArray("{\"id\":") + QByteArray::number(i) + ",\"op\":\"currentStage\"}\n");
        while (!socket.canReadLine() && socket.waitForReadyRead(2000)) {}
        socket.readLine();
        raw.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (i % 50 == 0)
            QCoreApplication::processEvents(); // this loop runs no events: let the daemon's output be read
    }
    print("stage query, raw socket", summarise(raw), "ms", raw.size());

    TunnelDaemonClient client(daemon.socketPath());
    await(client.currentStage()); // connect outside the measurement
    std::vector<double> viaClient;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        await(client.currentStage());
        viaClient.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    print("stage query, TunnelDaemonClient", summarise(viaClient), "ms", viaClient.size());
}

// The namespace lab with a daemon in its client namespace, and a client subscribed to its stages.
struct LabDaemon
{
    NamespaceLab lab;
    DaemonProcess daemon;
    std::unique_ptr<TunnelDaemonClient> client;
    lumivane::tunneld::TunnelStage stage = lumivane::tunneld::TunnelStage::Disconnected;

    bool start()
    {
        if (const QString problem = lab.setUp(); !problem.isEmpty()) {
            std::printf("namespace lab not ready: %s\n", qPrintable(problem));
            return false;
        }
        if (!daemon.start({}, QProcessEnvironment::systemEnvironment(), lab.enterClient())) {
            std::printf("daemon did not start in the namespace: %s\n", daemon.log().constData());
            return false;
        }
        client = std::make_unique<TunnelDaemonClient>(daemon.socketPath());
        QObject::connect(client.get(), &TunnelDaemonClient::stageChanged, [this](lumivane::tunneld::TunnelStage s) { stage = s; });
        await(client->subscribe());
        return true;
    }
};

// Runs `measure` against a lab daemon of its own; says why not when the lab did not come up.
void inLab(void (*measure)(NamespaceLab &lab, DaemonProcess &daemon, TunnelDaemonClient &client,
                           const lumivane::tunneld::TunnelStage &stage))
{
    LabDaemon setUp;
    if (setUp.start())
        measure(setUp.lab, setUp.daemon, *setUp.client, setUp.stage);
}

void startToConnected(NamespaceLab &lab, DaemonProcess &daemon, TunnelDaemonClient &client,
                      const lumivane::tunneld::TunnelStage &stage)
{
    constexpr int kRounds = 5;
    std::vector<double> startCall, connected, stopCall;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), lab.clientConfig(), QStringLiteral("provider.bench")));
        if (!started.ok()) {
            std::printf("start failed: %s\n", qPrintable(started.error));
            return;
        }
        startCall.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (!QTest::qWaitFor([&] { return stage == lumivane::tunneld::TunnelStage::Connected; }, 15000)) {
            std::printf("no handshake within 15 s\n");
            return;
        }
        connected.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        await(client.stop());
        stopCall.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    print("start call (userspace bring-up)", summarise(startCall), "ms", startCall.size());
    print("start -> \"connected\" pushed", summarise(connected), "ms", connected.size());
    print("stop call (takes down what the start added)", summarise(stopCall), "ms", stopCall.size());
    if (qEnvironmentVariableIsSet("BENCH_TUNNELD_LOG"))
        std::printf("\n%s", daemon.log().constData());
}

// Asks currentStage over a connection of its own, on a thread of its own, every 5 ms while it
// runs, as root's tools and other users' clients would: the longest wait for an answer is how
// long the daemon kept everyone waiting.
class StallProbe
{
public:
    explicit StallProbe(const QString &socketPath) : m_path(QFile::encodeName(socketPath)) {}
    ~StallProbe() { stop(); }

    void start()
    {
        m_longest = 0;
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }
    // The longest wait in milliseconds.
    double stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        return m_longest / 1e6;
    }

private:
    void run()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.constData(), sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            std::printf("stall probe could not connect\n");
            if (fd >= 0)
                ::close(fd);
            return;
        }
        for (int id = 0; m_running; ++id) {
            const QByteArray request = "{\"id\":" + QByteArray::number(id) + ",\"op\":\"currentStage\"}\n";
            const auto begun = std::chrono::steady_clock::now();
            if (::write(fd, request.constData(), size_t(request.size())) != request.size())
                break;
            char byte = 0;
            while (::read(fd, &byte, 1) == 1 && byte != '\n') {}
            const qint64 waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begun).count();
            m_longest = std::max<qint64>(m_longest, waited);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    }

    QByteArray m_path;
    std::atomic<bool> m_running{false};
    std::atomic<qint64> m_longest{0};
    std::thread m_thread;
};

// `count` AllowedIPs: the node's network and distinct /16s beside it, each a route of the main
// table, written as short as they come: 5000 of them must fit in one request line.
QString manyAllowedIps(int count)
{
    QStringList prefixes;
    for (int a = 1; a < 100; ++a) {
        for (int b = 0; b < 256; ++b)
            prefixes << QStringLiteral("%1.%2.0.0/16").arg(a).arg(b);
    }
    std::stable_sort(prefixes.begin(), prefixes.end(), [](const QString &x, const QString &y) { return x.size() < y.size(); });
    prefixes.resize(count - 1);
    prefixes.prepend(QStringLiteral("10.66.0.0/24"));
    return prefixes.join(u',');
}

void manyAllowedIpsHoldNobodyUp(NamespaceLab &lab, DaemonProcess &daemon, TunnelDaemonClient &client,
                                const lumivane::tunneld::TunnelStage &stage)
{
    StallProbe probe(daemon.socketPath());

    std::printf("many AllowedIPs (targets at 5000: longest stall <= 50 ms, start -> \"connected\" <= 1 s)\n");
    for (const int count : {10, 1000, 5000}) {
        const QString config = lab.clientConfig(QStringLiteral("10.66.0.2/32"), manyAllowedIps(count), QStringLiteral("10.66.0.1"));
        probe.start();
        QElapsedTimer timer;
        timer.start();
        const TunnelReply started = await(client.start(QStringLiteral("node.test"), config, QStringLiteral("provider.bench")));
        if (!started.ok()) {
            probe.stop();
            std::printf("start with %d AllowedIPs failed: %s\n%s", count, qPrintable(started.error), daemon.log().constData());
            return;
        }
        if (!QTest::qWaitFor([&] { return stage == lumivane::tunneld::TunnelStage::Connected; }, 60000)) {
            probe.stop();
            std::printf("%d AllowedIPs: no handshake within 60 s\n", count);
            return;
        }
        const double connected = double(timer.nsecsElapsed()) / 1e6;
        const double startStall = probe.stop();

        // Someone else's route comes and goes while the tunnel is up.
        probe.start();
        lab.ip(NamespaceLab::Side::Client, {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("198.51.100.0/24"),
                                            QStringLiteral("dev"), QStringLiteral("lo")});
        QTest::qWait(1500);
        lab.ip(NamespaceLab::Side::Client, {QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("198.51.100.0/24"),
                                            QStringLiteral("dev"), QStringLiteral("lo")});
        QTest::qWait(1500);
        const double changeStall = probe.stop();

        probe.start();
        timer.restart();
        await(client.stop());
        const double stopped = double(timer.nsecsElapsed()) / 1e6;
        const double stopStall = probe.stop();
        std::printf("%5d AllowedIPs: start -> \"connected\" %8.1f ms, longest stall %7.1f ms; route change elsewhere: "
                    "longest stall %7.1f ms; stop %7.1f ms, longest stall %7.1f ms\n",
                    count, connected, startStall, changeStall, stopped, stopStall);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures appear as they are measured
    if (geteuid() != 0) {
        std::printf("bench_tunneld needs root (the daemon and network namespaces)\n");
        return 1;
    }
    const QStringList only = app.arguments().mid(1);
    if (only.isEmpty() || only.contains(QStringLiteral("query")))
        stageQueryRoundTrip();
    if (only.isEmpty() || only.contains(QStringLiteral("start")))
        inLab(startToConnected);
    if (only.isEmpty() || only.contains(QStringLiteral("allowed-ips")))
        inLab(manyAllowedIpsHoldNobodyUp);
    return 0;
}
