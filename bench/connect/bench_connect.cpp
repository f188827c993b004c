// Connect latency as the user sees it: from the call of connectToWireguard to the status text
// "Connected", through registration and configuration at the node, the host's tunnel service, the
// real tunnel daemon and the stage polling at its real period. Beside it, in the same run, its
// floor: the daemon's own start -> "connected" with the same configuration and no application in
// between. Sets up the end-to-end namespaces, runs itself inside the client namespace and prints
// the figures. Needs root; asserts nothing. With LUMIVANE_BENCH_LOGS set it also prints the
// services' logs (the daemon's with QT_MESSAGE_PATTERN="[%{time boot}] %{message}" line up with the
// rounds' start times).
#include "connection_lab.h"
#include "lab_common.h"

#include "app/core/settings.h"
#include "app/storage/preferences_store.h"
#include "app/provider/auth_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/vpn/tunnel_service.h"
#include "host/linux/native_services.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "client/tunnel_daemon_client.h"
#include "uiengine/engine.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace lumivane;

namespace {

constexpr auto kDriveArgument = "--drive";
constexpr auto kSettingsVariable = "LUMIVANE_BENCH_SETTINGS";
constexpr int kRounds = 9;
constexpr int kStatusTimeoutMs = 30000;

// Runs the event loop until the status text is `status`; the milliseconds since `clock` started,
// or -1 on timeout.
qint64 waitForStatus(MainProvider &provider, const QString &status, const QElapsedTimer &clock)
{
    qint64 reachedAt = provider.connectionStatus() == status ? clock.elapsed() : -1;
    const QMetaObject::Connection watch = QObject::connect(&provider, &MainProvider::changed, &provider, [&] {
        if (reachedAt < 0 && provider.connectionStatus() == status)
            reachedAt = clock.elapsed();
    });
    QDeadlineTimer deadline(kStatusTimeoutMs);
    while (reachedAt < 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(watch);
    return reachedAt;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The floor: the daemon brings the tunnel up on its own connection, no application in between.
// The milliseconds from the start call to the "connected" push, or -1.
qint64 daemonStartToConnected(TunnelDaemonClient &daemon, const lumivane::tunneld::TunnelStage &stage, const QString &address,
                              const QString &config)
{
    QElapsedTimer clock;
    clock.start();
    const TunnelReply started = await(daemon.start(address, config, QStringLiteral("bench.floor")));
    if (!started.ok()) {
        std::printf("floor: start failed: %s\n", qPrintable(started.error));
        return -1;
    }
    if (!QTest::qWaitFor([&] { return stage == lumivane::tunneld::TunnelStage::Connected; }, kStatusTimeoutMs))
        return -1;
    return clock.elapsed();
}

// Inside the client namespace: the application's logic over the real tunnel service, no screens.
int drive()
{
    test::TestHome home;
    test::LogCapture quiet; // the connect path logs every step; the figures are what counts here
    Settings values = Settings::defaults();
    QStringList problems;
    values.applyFile(qEnvironmentVariable(kSettingsVariable), &problems);
    if (!problems.isEmpty()) {
        std::printf("settings: %s\n", qPrintable(problems.join(u'\n')));
        return 1;
    }
    setSettingsForTesting(values);

    QTemporaryDir moduleDir; // the engine only checks that a module file is there
    QFile module(moduleDir.filePath(QStringLiteral("app.so")));
    if (!module.open(QIODevice::WriteOnly))
        return 1;
    module.close();
    QString error;
    std::unique_ptr<uiengine::Engine> engine = uiengine::Engine::create({moduleDir.path(), {}}, &error);
    if (!engine) {
        std::printf("engine: %s\n", qPrintable(error));
        return 1;
    }
    host::registerWireguardTunnel(engine->registrarFor(QStringLiteral("wireguard_tunnel")));
    setAppMessenger(engine->messenger());

    AuthProvider auth;
    await(auth.startGuestSession());
    auto provider = std::make_unique<MainProvider>();
    await(provider->init());
    await(provider->pleaseGetServers());
    const QString domain = provider->getRandomServerDomain();
    std::printf("node %s, stage polling every %lld ms\n", qPrintable(domain),
                static_cast<long long>(MainProvider::periods().stagePolling.count()));

    TunnelDaemonClient daemon; // the floor's own connection to the same daemon
    lumivane::tunneld::TunnelStage daemonStage = lumivane::tunneld::TunnelStage::Disconnected;
    QObject::connect(&daemon, &TunnelDaemonClient::stageChanged, [&](lumivane::tunneld::TunnelStage s) { daemonStage = s; });
    await(daemon.subscribe());

    std::vector<double> latencies, floors, shownAfterPush;
    int status = 0;
    const qint64 period = MainProvider::periods().stagePolling.count();
    for (int round = 0; round < kRounds; ++round) {
        // A user's click does not wait for a polling tick: spread the calls evenly over the period.
        QTest::qWait(int(period * round / kRounds));
        QElapsedTimer clock;
        clock.start();
        qint64 prepared = -1;
        // When the daemon's pushes reach the application, to tell its own time from the client's.
        QStringList pushes;
        qint64 pushedConnected = -1;
        const QMetaObject::Connection pushWatch =
            QObject::connect(TunnelService::instance(), &TunnelService::stagePushed, [&](TunnelStage stage) {
                pushes << QStringLiteral("%1 at %2 ms").arg(tunnelStageName(stage)).arg(clock.elapsed());
                if (stage == TunnelStage::connected && pushedConnected < 0)
                    pushedConnected = clock.elapsed();
            });
        std::printf("round %d: connectToWireguard at %lld ms since boot\n", round + 1,
                    static_cast<long long>(clock.msecsSinceReference()));
        auto connecting = provider->connectToWireguard(domain).then([&] { prepared = clock.elapsed(); });
        const qint64 connected = waitForStatus(*provider, QStringLiteral("Connected"), clock);
        await(std::move(connecting));
        if (connected < 0) {
            std::printf("round %d: no \"Connected\" within %d ms\n", round + 1, kStatusTimeoutMs);
            status = 1;
            break;
        }
        QObject::disconnect(pushWatch);
        latencies.push_back(double(connected));
        if (pushedConnected >= 0)
            shownAfterPush.push_back(double(connected - pushedConnected));
        std::printf("round %d: connectToWireguard -> \"Connected\" %5lld ms (node and tunnel start launched after %lld ms)\n",
                    round + 1, static_cast<long long>(connected), static_cast<long long>(prepared));
        std::printf("  the daemon pushed: %s\n", qPrintable(pushes.join(QStringLiteral(", "))));

        await(provider->disconnectWireguard(nullptr));
        QElapsedTimer down;
        down.start();
        if (waitForStatus(*provider, QStringLiteral("Disconnected"), down) < 0) {
            std::printf("round %d: no \"Disconnected\" after the disconnect\n", round + 1);
            status = 1;
            break;
        }

        // The floor with what the client just used: the node's domain and its configuration.
        QCoro::waitFor(DocumentStore::instance().open());
        const std::optional<Json> config = DocumentStore::instance().read(QStringLiteral("last_wg_config"));
        if (!config || !config->is_string()) {
            std::printf("round %d: the client left no configuration for the floor\n", round + 1);
            status = 1;
            break;
        }
        const qint64 floor = daemonStartToConnected(daemon, daemonStage, domain, QString::fromStdString(config->get<std::string>()));
        if (floor < 0) {
            std::printf("round %d: the daemon alone did not reach \"connected\"\n", round + 1);
            status = 1;
            break;
        }
        floors.push_back(double(floor));
        std::printf("round %d: daemon start -> \"connected\" (floor) %5lld ms\n", round + 1, static_cast<long long>(floor));
        await(daemon.stop());
        QElapsedTimer settle;
        settle.start();
        if (waitForStatus(*provider, QStringLiteral("Disconnected"), settle) < 0) {
            std::printf("round %d: the client did not see the floor's tunnel go down\n", round + 1);
            status = 1;
            break;
        }
    }
    if (!latencies.empty() && !floors.empty()) {
        const double client = median(latencies), base = median(floors);
        std::printf("floor (daemon start -> \"connected\"): median %.0f ms   min %.0f ms   max %.0f ms   (n=%zu)\n", base,
                    *std::min_element(floors.begin(), floors.end()), *std::max_element(floors.begin(), floors.end()),
                    floors.size());
        std::printf("connect latency (connectToWireguard -> \"Connected\"): median %.0f ms   min %.0f ms   max %.0f ms   (n=%zu)\n",
                    client, *std::min_element(latencies.begin(), latencies.end()),
                    *std::max_element(latencies.begin(), latencies.end()), latencies.size());
        std::printf("client / floor: %.2fx   client - floor: %+.0f ms   (target: client <= floor + 300 ms)\n", client / base,
                    client - base);
        if (!shownAfterPush.empty())
            std::printf("\"Connected\" shown after the daemon's \"connected\" push: median %.0f ms   max %.0f ms   (n=%zu, one "
                        "polling period: %lld ms)\n",
                        median(shownAfterPush), *std::max_element(shownAfterPush.begin(), shownAfterPush.end()),
                        shownAfterPush.size(), static_cast<long long>(period));
    }
    provider.reset();
    if (QNetworkInterface::interfaceFromName(QStringLiteral("wg0")).isValid())
        await(TunnelService::instance()->stop());
    setAppMessenger(nullptr);
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (app.arguments().size() > 1 && app.arguments().at(1) == QLatin1String(kDriveArgument))
        return drive();

    if (geteuid() != 0) {
        std::printf("bench_connect needs root (network namespaces, a real tunnel)\n");
        return 1;
    }
    test::ConnectionLab lab;
    const QString problem = lab.setUp();
    if (!problem.isEmpty()) {
        std::printf("set-up failed: %s\n%s\n", qPrintable(problem), lab.serviceLogs().constData());
        return 1;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LUMIVANE_SETTINGS"));
    environment.insert(QString::fromLatin1(kSettingsVariable), lab.settingsPath());
    environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), lab.daemonSocket());
    const int status = lab.runSelfInClient(QString::fromLatin1(kDriveArgument), environment, kRounds * 2 * kStatusTimeoutMs, QProcess::ForwardedChannels);
    if (status != 0 || qEnvironmentVariableIsSet("LUMIVANE_BENCH_LOGS"))
        std::printf("%s\n", lab.serviceLogs().constData());
    lab.tearDown();
    return status;
}
