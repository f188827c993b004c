// Measures what the client feels of the daemon: how long a stage query takes through the socket
// (the application asks twice a second), and how long a start takes to reach "connected" with a
// real tunnel between two network namespaces. Prints figures; asserts nothing. Needs root.
#include "daemon_fixture.h"
#include "namespace_lab.h"
#include "client/tunnel_daemon_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

struct Summary
{
    double median = 0, p90 = 0, min = 0;
};

Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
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

void startToConnected()
{
    NamespaceLab lab;
    if (const QString problem = lab.setUp(); !problem.isEmpty()) {
        std::printf("namespace lab not ready: %s\n", qPrintable(problem));
        return;
    }
    DaemonProcess daemon;
    if (!daemon.start({}, QProcessEnvironment::systemEnvironment(), lab.enterClient())) {
        std::printf("daemon did not start in the namespace: %s\n", daemon.log().constData());
        return;
    }
    TunnelDaemonClient client(daemon.socketPath());
    lumivane::tunneld::TunnelStage stage = lumivane::tunneld::TunnelStage::Disconnected;
    QObject::connect(&client, &TunnelDaemonClient::stageChanged, [&stage](lumivane::tunneld::TunnelStage s) { stage = s; });
    await(client.subscribe());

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures appear as they are measured
    if (geteuid() != 0) {
        std::printf("bench_tunneld needs root (the daemon and network namespaces)\n");
        return 1;
    }
    stageQueryRoundTrip();
    startToConnected();
    return 0;
}
