// Connecting through nodes and the tunnel service, the disconnect confirmation, stage polling with
// its speed-sampling side effects, and choosing another location.
#include "app/core/settings.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/shell/navigator.h"
#include "app/shell/notices.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/vpn_provider.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/test_home.h"
#include "tests/support/test_http_server.h"

#include "uiengine/messenger.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>

using namespace lumivane;
using lumivane::test::FakeTunnelService;
using lumivane::test::LogCapture;
using lumivane::test::loopbackAddress;
using lumivane::test::RecordedRequest;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;

namespace {

// Two nodes, each on a loopback address of this process's own and the nodes' port.
const QString kNodeA = loopbackAddress(2);
const QString kNodeB = loopbackAddress(3);
// The two texts differ so that a case can tell from the started configuration which node answered.
const QString kConfigA = QStringLiteral("[Interface]\nAddress = 10.9.0.2/24\n");
const QString kConfigB = QStringLiteral("[Interface]\nAddress = 10.9.1.2/24\n");

// Lets JSON be written with single quotes. Each one is turned into a double quote, so the text
// passed in can't contain an apostrophe of its own.
QByteArray j(QByteArray text)
{
    return text.replace('\'', '"');
}

// Built with the JSON library and not by joining text, because the configuration holds line breaks
// that must be escaped.
QByteArray configAnswer(const QString &config)
{
    return QByteArray::fromStdString(Json{{"config", config.toStdString()}}.dump());
}

// Derives the nested ids from one number: id 2 gives sub-server 20 and VPS server 200. The domain
// fills both the address and the domain field. The names are inserted unescaped, so they must be
// plain text without quotes.
QByteArray location(int id, const char *name, const char *subName, const QString &domain)
{
    return j("{'id':") + QByteArray::number(id) + j(",'image':'https://cdn.example/x.png','name':'") + name +
           j("','platforms':{'android':true,'ios':true,'macos':true,'windows':true},'type':'free','status':1,"
             "'created_at':'2024-05-01T10:20:30.000000Z','sub_servers':[{'id':") +
           QByteArray::number(id * 10) + j(",'server_id':") + QByteArray::number(id) + j(",'name':'") + subName +
           j("','status':1,'vps_server':{'id':") + QByteArray::number(id * 100) + j(",'name':'n") + QByteArray::number(id) +
           j("','ip_address':'") + domain.toUtf8() + j("','domain':'") + domain.toUtf8() + j("'}}]}");
}

// Answers confirmations from a script and records what was asked.
class ScriptedNavigator : public Navigator
{
public:
    // One ordered log of screen moves and confirmations, so a single comparison checks what
    // happened, in which order and how often.
    QStringList moves;
    // Confirmations are declined unless a case sets this before it starts the operation.
    bool answer = false;
    void push(const QString &screen, const QVariantMap &) override { moves << "push " + screen; }
    void replace(const QString &screen, const QVariantMap &) override { moves << "replace " + screen; }
    void replaceAll(const QString &screen, const QVariantMap &) override { moves << "replaceAll " + screen; }
    void pop() override { moves << "pop"; }
    // Finishes without suspending, so code that awaits the dialog gets its answer at once and no
    // screen is needed.
    QCoro::Task<bool> confirm(const QString &dialog, const QVariantMap &) override
    {
        moves << "confirm " + dialog;
        co_return answer;
    }
};

// A complete environment for one case. Members are built in declaration order and destroyed in
// reverse, which matters here: home stands before everything else, and messenger must come before
// tunnel, which is given its address. The constructor also sets process-wide hooks and takes a
// fixed port for the nodes, so only one World may exist at a time.
struct World
{
    TestHome home;
    LogCapture log;
    uiengine::Messenger messenger;
    FakeTunnelService tunnel{&messenger};
    TestHttpServer nodeA;
    TestHttpServer nodeB;
    TestHttpServer services; // account backend, speed probe, IP echo
    // Owned by the World through a plain pointer and deleted in the destructor, after the global
    // navigator has been cleared.
    ScriptedNavigator *nav = new ScriptedNavigator;
    // Created at the end of the constructor and not with the other members, because the hooks,
    // settings and server answers have to be in place first. It stays null when a server can't
    // listen.
    std::unique_ptr<MainProvider> provider;
    // Empty once the world stands, else why it does not: each case checks it first, as there is
    // no provider then.
    QString problem;

    World(MainProvider::Periods periods = fastPeriods())
    {
        // The periods, messenger and navigator are process-wide and are set before the provider is
        // built, so that it starts with the test's values.
        MainProvider::setPeriodsForTesting(periods);
        setAppMessenger(&messenger);
        setNavigator(nav);
        // Both nodes use port 5000, which works only because their addresses differ. On failure
        // the constructor returns early, and the destructor still copes because resetting an empty
        // provider does nothing.
        if (!nodeA.listen(QHostAddress(kNodeA), 5000) || !nodeB.listen(QHostAddress(kNodeB), 5000) || !services.listen()) {
            problem = QStringLiteral("a test server cannot listen (the nodes: %1 and %2, port 5000)").arg(kNodeA, kNodeB);
            return;
        }
        // Starts from the defaults and points the backend, the speed probe and the IP echo at one
        // local server, told apart by path. Node B doubles as the fallback node, which is why a
        // case without a catalogue expects its address.
        Settings values = Settings::defaults();
        values.backendBaseUrl = services.baseUrl();
        values.fallbackNodeDomain = kNodeB;
        values.nodeApiToken = QStringLiteral("3f0c2a8e-5b1d-4c7a-9e62-0d4f8b1a7c35");
        values.speedProbeUrl = services.baseUrl() + "/probe";
        values.publicIpServiceUrl = services.baseUrl() + "/ip";
        setSettingsForTesting(values);
        // Each node accepts a registration and answers the GET requests with its own
        // configuration. Cases route the same method and path again when they need a failure or a
        // slow answer.
        for (auto [node, config] : {std::pair{&nodeA, kConfigA}, std::pair{&nodeB, kConfigB}}) {
            node->route("POST", "/api/clients/generate", ScriptedResponse::json(200, "{}"));
            node->route("GET", "*", ScriptedResponse::json(200, configAnswer(config)));
        }
        services.route("GET", "/probe", ScriptedResponse{200, QByteArray(2048, 'x'), "text/html"});
        services.route("GET", "/ip", ScriptedResponse{200, "192.0.2.44", "text/plain"});
        store("name", "Ann Lee");
        store("pass", "secret");

        provider = std::make_unique<MainProvider>();
        // Start-up work runs in the event loop, so it gets time to finish before the log and the
        // request list are cleared. Without this its requests and lines would spoil cases that
        // expect exact counts or none at all.
        QTest::qWait(30); // the VPN provider's own start-up
        log.clear();
        tunnel.clearRequests();
    }
    ~World()
    {
        // The provider goes first, while the navigator and the messenger it may use are still set.
        // Then each global pointer is cleared before its object dies: nav right here, messenger
        // when the members are destroyed after this body.
        provider.reset();
        setNavigator(nullptr);
        delete nav;
        setAppMessenger(nullptr);
        // The periods outlive this World, so the defaults are put back for whatever runs next.
        MainProvider::setPeriodsForTesting({});
    }

    // Short periods that keep their order: stages are polled more often than speed is sampled, and
    // samples are taken more often than the feed is updated. Waits in the cases are chosen against
    // these numbers, so changing one means checking those waits as well.
    static MainProvider::Periods fastPeriods()
    {
        using std::chrono::milliseconds;
        return {.stagePolling = milliseconds(40),
                .speedSampling = milliseconds(150),
                .speedFeed = milliseconds(300),
                .serverChangePause = milliseconds(20)};
    }

    void store(const QString &key, const QString &value)
    {
        // The inner wait obtains the store and the outer one waits for the write, so the value is
        // in place when this returns.
        QCoro::waitFor(QCoro::waitFor(PreferencesStore::instance())->setString(key, value));
    }
    void storeDocument(const QString &key, Json value)
    {
        // The store is opened before the write, and both are waited for, so a case can connect
        // right afterwards and find the document.
        QCoro::waitFor(DocumentStore::instance().open());
        QCoro::waitFor(DocumentStore::instance().write(key, std::move(value)));
    }
    // The catalogue from the backend: Germany on node A, France on node B.
    void loadCatalogue()
    {
        // The answer is routed before the request is made. List positions count from 0, so index 0
        // is Germany and index 1 is France.
        services.route("GET", "/api/servers",
                       ScriptedResponse::json(200, j("{'servers':[") + location(1, "Germany", "Frankfurt", kNodeA) + "," +
                                                       location(2, "France", "Paris", kNodeB) + "]}"));
        QCoro::waitFor(provider->pleaseGetServers());
        QCOMPARE(provider->servers().servers.size(), 2);
    }

    // Plays the part of the polling timer: it returns the status that is shown now and, unless a
    // connect is under way, asks the service for the next one.
    QString tick() { return provider->getConnectionStage(); }
    // Ticks until the polled status is `status`: each tick shows what the previous refresh left.
    bool reach(const QString &status)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            if (tick() == status)
                return true;
            // The wait runs the event loop, which the refresh needs to get its answer. A loop
            // without it would see the same status until the 5 seconds were over.
            QTest::qWait(10);
        }
        return false;
    }
    int probeRequests() const
    {
        int count = 0;
        // Other requests reach the same server, so only those for the probe path are counted. The
        // comparison adds 1 or 0.
        for (const auto &request : services.requests())
            count += request.path() == "/probe";
        return count;
    }
    QVariantMap startArguments() const
    {
        const auto starts = tunnel.requestsOf("start");
        // Gives the latest start, or an empty map when there was none. Looking up a key then
        // yields an empty text and the comparison fails cleanly.
        return starts.isEmpty() ? QVariantMap() : starts.last().arguments;
    }
    bool logged(const QString &line) const { return log.contains(line); }
};

} // namespace

// Plays the tunnel service, the nodes and the backend against a real MainProvider. Each case
// builds its own World, checks problem before it touches the provider, and mostly drives the
// polling by hand through tick(), so that it decides when a refresh starts. Requests travel
// through the event loop: an expected one is awaited with a QTRY macro, while an expected absence
// needs a fixed wait first.
class TestConnection : public QObject
{
    Q_OBJECT

private slots:
    void pollingMapsTheProviderStatus_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("status");
        // Whether monitoring still runs after one more tick. It is switched on beforehand, so
        // false means that the tick stopped it, which happens only for the two stages shown as
        // "Disconnected".
        QTest::addColumn<bool>("sampling");
        QTest::newRow("connected") << "connected"
                                   << "Connected" << true;
        QTest::newRow("connecting") << "connecting"
                                    << "Connecting" << true;
        QTest::newRow("disconnecting") << "disconnecting"
                                       << "Disconnecting" << true;
        QTest::newRow("disconnected") << "disconnected"
                                      << "Disconnected" << false;
        QTest::newRow("no connection") << "noConnection"
                                       << "Disconnected" << false;
    }

    void pollingMapsTheProviderStatus()
    {
        QFETCH(QString, stage);
        QFETCH(QString, status);
        QFETCH(bool, sampling);
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        QSignalSpy changed(w.provider.get(), &MainProvider::changed);
        w.tunnel.setStage(stage);
        QVERIFY(w.reach(status));
        QCOMPARE(w.provider->connectionStatus(), status);
        w.provider->startSpeedMonitoring(); // as start-up leaves it
        QTest::qWait(30);                   // the refreshes under way reach the service
        // Every tick announces, changed or not, and asks the service again.
        const int announced = changed.count();
        // Both counts are taken after the earlier refreshes have arrived, so the single tick below
        // accounts for exactly one more announcement and one more request.
        const int asked = w.tunnel.requestsOf("stage").size();
        QCOMPARE(w.tick(), status);
        QCOMPARE(changed.count(), announced + 1);
        QCOMPARE(w.provider->isSpeedMonitoring(), sampling);
        QTRY_COMPARE(w.tunnel.requestsOf("stage").size(), asked + 1);
    }

    void theConnectingFlagWins()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.tunnel.setStage("connected");
        QVERIFY(w.reach("Connected"));
        // The node's answer is held back for 400 ms, which keeps the connect under way while the
        // two ticks below, about 100 ms apart, are checked.
        w.nodeA.route("GET", "*", ScriptedResponse{200, configAnswer(kConfigA), "application/json", 400});
        QTest::qWait(30); // the last refresh reaches the service
        // The task is kept and not awaited. Its body runs up to the first suspension straight
        // away, so the connecting flag is already set on the next line.
        auto connecting = w.provider->connectToWireguard(kNodeA);
        QVERIFY(w.provider->isConnecting());
        w.tunnel.clearRequests();
        QCOMPARE(w.tick(), QStringLiteral("Connecting"));
        QTest::qWait(100);
        QCOMPARE(w.tick(), QStringLiteral("Connecting"));
        QVERIFY(w.tunnel.requestsOf("stage").isEmpty()); // such ticks start no refresh
        // Waited for before the case ends, because the coroutine still uses the provider that w
        // owns. A task can only be moved, hence std::move.
        QCoro::waitFor(std::move(connecting));
        QVERIFY(!w.provider->isConnecting());
    }

    void aConnectShowsConnectingThenOneStaleTickThenTheTunnel()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.loadCatalogue();
        // Monitoring is switched on so that the "Disconnected" tick visibly stops it. The later
        // check at "Connected" then proves that the status change started it again.
        w.provider->startSpeedMonitoring();
        QVERIFY(w.reach("Disconnected"));
        QVERIFY(!w.provider->isSpeedMonitoring());

        QCoro::waitFor(w.provider->connectToWireguard(kNodeA));
        QCOMPARE(w.provider->connectionStatus(), QStringLiteral("Connecting"));
        // connectToWireguard returns once the start is on its way, so the request may reach the
        // service a little later.
        QTRY_COMPARE(w.tunnel.requestsOf("start").size(), 1);
        const QVariantMap start = w.startArguments();
        QCOMPARE(start.value("serverAddress").toString(), kNodeA);
        QCOMPARE(start.value("config").toString(), kConfigA);
        QCOMPARE(start.value("providerBundleIdentifier").toString(), QStringLiteral("com.tarnwell.vpnapp.WGExtension"));
        const QStringList steps{"🔵 Connecting to WireGuard server at " + kNodeA,
                                "🔍 Requesting WireGuard configuration from server",
                                "✅ WireGuard configuration obtained successfully",
                                "[Snackbar disabled] WireGuard config received: Configuration obtained successfully.",
                                "🔌 Starting WireGuard VPN connection to Germany",
                                "[Snackbar disabled] Connecting to WireGuard: Starting VPN connection to Germany...",
                                "✅ WireGuard connection started successfully",
                                "[Snackbar disabled] WireGuard connected: VPN connection started successfully."};
        // Keeps only the lines listed above and compares them as a list. This checks their order
        // and that none repeats, while other lines may appear in between.
        QStringList seen;
        for (const QString &line : w.log.lines())
            if (steps.contains(line))
                seen << line;
        QCOMPARE(seen, steps);

        // The service is up now, but the first tick still shows the refresh from before the connect.
        w.tunnel.setStage("connected");
        QCOMPARE(w.tick(), QStringLiteral("Disconnected"));
        // The tick above returned the old status but also asked for a new one. Its answer has to
        // reach the VPN provider before the next tick can show "Connected".
        QTRY_COMPARE(w.provider->vpnProvider()->status(), ConnectionStatus::connected);
        QCOMPARE(w.tick(), QStringLiteral("Connected"));
        QVERIFY(w.provider->isSpeedMonitoring());

        // Started once on entering "Connected": ticks at "Connected" must not keep restarting it.
        QElapsedTimer clock;
        clock.start();
        // Samples are 150 ms apart and ticks about 30 ms. If each tick restarted the sampling
        // timer it would never run out, and the probe count would stay at 0.
        while (clock.elapsed() < 600) {
            QCOMPARE(w.tick(), QStringLiteral("Connected"));
            QTest::qWait(30);
        }
        QVERIFY(w.probeRequests() >= 1);

        // A tick that reports disconnected stops it.
        w.tunnel.setStage("disconnected");
        QVERIFY(w.reach("Disconnected"));
        QVERIFY(!w.provider->isSpeedMonitoring());
        QTest::qWait(100); // a sample already under way may still arrive
        // Counted after the wait, so a late sample is already included. The next 400 ms cover more
        // than two sampling periods, enough for a timer still running to show itself.
        const int samples = w.probeRequests();
        QTest::qWait(400);
        QCOMPARE(w.probeRequests(), samples);
    }

    // A stage the service pushes reaches the status text without waiting for a tick (no polling
    // timer runs here). Pushed while a connect prepares, it waits for the stale tick, which still
    // shows what the refresh before the connect left, and is shown right after it.
    void aPushedStageReachesTheStatusWithoutATick_data()
    {
        QTest::addColumn<bool>("beforeTheStaleTick");
        QTest::addColumn<QStringList>("pushes");
        QTest::addColumn<QString>("status");
        // "Connected" starts sampling and "Connecting" or "Disconnecting" leaves it alone. So
        // "coming up" expects false, as it was never connected, while "up, then going down"
        // expects true.
        QTest::addColumn<bool>("sampling");
        QTest::newRow("up, pushed during the connect") << true << QStringList{"connecting", "connected"} << "Connected" << true;
        QTest::newRow("up, pushed after the stale tick") << false << QStringList{"connected"} << "Connected" << true;
        QTest::newRow("coming up") << false << QStringList{"connecting"} << "Connecting" << false;
        QTest::newRow("up, then going down") << false << QStringList{"connected", "disconnecting"} << "Disconnecting" << true;
    }

    void aPushedStageReachesTheStatusWithoutATick()
    {
        QFETCH(bool, beforeTheStaleTick);
        QFETCH(QStringList, pushes);
        QFETCH(QString, status);
        QFETCH(bool, sampling);
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.loadCatalogue();
        QVERIFY(w.reach("Disconnected"));
        QCoro::waitFor(w.provider->connectToWireguard(kNodeA));
        // The service's listener is attached asynchronously, and a push needs one to arrive at
        // all.
        QTRY_VERIFY(w.tunnel.hasListener());
        QSignalSpy pushed(TunnelService::instance(), &TunnelService::stagePushed);
        // Sets the polled stage together with the pushed one, so that a refresh started by the
        // stale tick agrees with the push. The spy then confirms that each push was delivered
        // before the case goes on.
        const auto push = [&] {
            for (const QString &stage : pushes) {
                w.tunnel.setStage(stage);
                QVERIFY(w.tunnel.pushStage(stage));
            }
            QTRY_COMPARE(pushed.count(), pushes.size());
        };

        if (beforeTheStaleTick) {
            push();
            // The pushes have been delivered, yet the status has not moved: it is held until the
            // stale tick has passed.
            QCOMPARE(w.provider->connectionStatus(), QStringLiteral("Connecting"));
        }
        QCOMPARE(w.tick(), QStringLiteral("Disconnected"));
        if (!beforeTheStaleTick)
            push();
        // No tick follows the stale one, so only the push can bring the status to the expected
        // value.
        QTRY_COMPARE(w.provider->connectionStatus(), status);
        QCOMPARE(w.provider->isSpeedMonitoring(), sampling);
    }

    // A refresh asked before a push and answered after it does not undo what the push showed.
    void aRefreshAnsweredAfterAPushDoesNotUndoIt()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.loadCatalogue();
        QVERIFY(w.reach("Disconnected"));
        QCoro::waitFor(w.provider->connectToWireguard(kNodeA));
        QTRY_VERIFY(w.tunnel.hasListener());

        w.tunnel.setStage("connecting");
        QVERIFY(w.tunnel.pushStage("connecting"));
        QTest::qWait(20);
        // Counted before the stale tick so that its own refresh can be awaited. Otherwise that
        // refresh could take the slow answer scripted further down, which is meant for the next
        // one.
        const int beforeTheStaleTick = w.tunnel.requestsOf("stage").size();
        QCOMPARE(w.tick(), QStringLiteral("Disconnected"));
        QTRY_COMPARE(w.tunnel.requestsOf("stage").size(), beforeTheStaleTick + 1);
        QTRY_COMPARE(w.provider->vpnProvider()->status(), ConnectionStatus::connecting);

        w.tunnel.succeedNext("stage", "connecting", 200); // a slow refresh, asked before the push
        const int asked = w.tunnel.requestsOf("stage").size();
        QCOMPARE(w.tick(), QStringLiteral("Connecting"));
        // Proves that the slow refresh was asked before the push. Without this wait the two could
        // swap and the case would no longer test the overlap.
        QTRY_COMPARE(w.tunnel.requestsOf("stage").size(), asked + 1);
        w.tunnel.setStage("connected");
        QVERIFY(w.tunnel.pushStage("connected"));
        QTRY_COMPARE(w.provider->vpnProvider()->status(), ConnectionStatus::connected);
        QCOMPARE(w.tick(), QStringLiteral("Connected"));
        // The slow answer takes 200 ms, so after 300 ms it has arrived and would have changed the
        // status if it were still accepted.
        QTest::qWait(300); // the slow refresh answers "connecting" now
        QCOMPARE(w.provider->vpnProvider()->status(), ConnectionStatus::connected);
        QCOMPARE(w.tick(), QStringLiteral("Connected"));
    }

    // Entering or leaving "Connected" sends later requests through fresh connections (the kept
    // ones took the old route) without cutting a request already under way.
    void aStatusChangeRenewsConnectionsWithoutCuttingRequests_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("entering Connected") << "disconnected" << "Connected";
        QTest::newRow("leaving Connected") << "connected" << "Disconnected";
    }

    void aStatusChangeRenewsConnectionsWithoutCuttingRequests()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        // The server also gets requests for other paths, so these are filtered out. In the result,
        // 0 is the request made before the change, 1 the one held during it and 2 the one after
        // it.
        const auto ipRequests = [&w] {
            QList<RecordedRequest> found;
            for (const RecordedRequest &request : w.services.requests())
                if (request.path() == "/ip")
                    found << request;
            return found;
        };
        // from is a stage as the service names it, while to is a status as shown. That is why to
        // is lowered before it is given to the service further down.
        w.tunnel.setStage(from);
        QVERIFY(w.reach(from == "connected" ? "Connected" : "Disconnected"));
        QCoro::waitFor(w.provider->getPublicIp());
        QCOMPARE(w.provider->publicIp(), QStringLiteral("192.0.2.44"));

        // A different address marks the second answer. If the held request were cut, publicIp
        // would not change to it.
        w.services.route("GET", "/ip", ScriptedResponse{200, "198.51.100.9", "text/plain"});
        w.services.holdAnswers();
        auto underWay = w.provider->getPublicIp();
        // The request has to be at the server before the status changes, otherwise it might go out
        // on a fresh connection and prove nothing about requests under way.
        QTRY_COMPARE(ipRequests().size(), 2);
        w.tunnel.setStage(to.toLower());
        QVERIFY(w.reach(to));
        w.services.releaseAnswers();
        QCoro::waitFor(std::move(underWay));
        QCOMPARE(w.provider->publicIp(), QStringLiteral("198.51.100.9"));

        QCoro::waitFor(w.provider->getPublicIp());
        QCOMPARE(ipRequests().size(), 3);
        // The client's port identifies the connection. The later request coming from another port
        // shows that the kept connection was not used again.
        QVERIFY(ipRequests()[2].peerPort != ipRequests()[1].peerPort);
    }

    void theConfigurationComesFromTheNodeOrTheStore_data()
    {
        QTest::addColumn<int>("nodeStatus");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("config"); // null: no start
        QTest::newRow("from the node") << 200 << true << kConfigA;
        // The node answers 500, so the stored text is used even though it was saved for node B.
        // The start still carries node A's address.
        QTest::newRow("stored fallback") << 500 << true << "stored for another node";
        // A null text, not just an empty one, marks the row without a start, as the case branches
        // on isNull().
        QTest::newRow("nothing anywhere") << 404 << false << QString();
    }

    void theConfigurationComesFromTheNodeOrTheStore()
    {
        QFETCH(int, nodeStatus);
        QFETCH(bool, stored);
        QFETCH(QString, config);
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        if (stored) {
            w.storeDocument("current_wireguard_config", "stored for another node");
            w.storeDocument("current_wireguard_server_url", kNodeB.toStdString());
        }
        if (nodeStatus != 200)
            w.nodeA.route("GET", "*", ScriptedResponse::json(nodeStatus, "{}"));
        QSignalSpy changed(w.provider.get(), &MainProvider::changed);

        QCoro::waitFor(w.provider->connectToWireguard(kNodeA));
        // Gives a start time to reach the service. The row that expects none would otherwise pass
        // simply because it looked too early.
        QTest::qWait(50);

        QVERIFY(!w.provider->isConnecting());
        // A failed answer is not asked for again: with status 500 or 404 there are still just
        // these two requests.
        QCOMPARE(w.nodeA.requests().size(), 2); // registration, then the configuration
        if (config.isNull()) {
            QVERIFY(w.tunnel.requestsOf("start").isEmpty());
            QVERIFY(w.logged("❌ WireGuard config not found"));
            QVERIFY(w.logged("[Snackbar disabled] WireGuard config not found: Could not retrieve WireGuard configuration."));
            QCOMPARE(w.provider->connectionStatus(), QStringLiteral("Disconnected"));
        } else {
            QCOMPARE(w.tunnel.requestsOf("start").size(), 1);
            QCOMPARE(w.startArguments().value("serverAddress").toString(), kNodeA); // the new node's domain
            QCOMPARE(w.startArguments().value("config").toString(), config);
            QCOMPARE(w.provider->connectionStatus(), QStringLiteral("Connecting"));
        }
        QVERIFY(changed.count() >= 2);
    }

    void aRegistrationThatFailsDoesNotStopTheConnect()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        // The password is emptied and the registration answer is no JSON, but the configuration
        // route still works, so the connect has what it needs and goes on.
        w.store("pass", "");
        w.nodeA.route("POST", "/api/clients/generate", ScriptedResponse{200, "not json"});
        QCoro::waitFor(w.provider->connectToWireguard(kNodeA));
        QTRY_COMPARE(w.tunnel.requestsOf("start").size(), 1);
    }

    void aStoredValueOfTheWrongKindEndsTheConnect()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        // The number 42 stands where a text is expected. The node's 500 below forces the connect
        // to read it, and the error must end in a log line with the connecting flag cleared.
        w.storeDocument("current_wireguard_config", 42);
        w.nodeA.route("GET", "*", ScriptedResponse::json(500, "{}"));
        QCoro::waitFor(w.provider->connectToWireguard(kNodeA));
        QVERIFY(w.logged("❌ Error connecting to WireGuard: the stored WireGuard configuration is not a text"));
        QVERIFY(!w.provider->isConnecting());
        QTest::qWait(50);
        QVERIFY(w.tunnel.requestsOf("start").isEmpty());
    }

    void theDisplayName_data()
    {
        QTest::addColumn<bool>("catalogue");
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("name");
        QTest::newRow("selected location") << true << "1"
                                           << "France";
        // The catalogue has two locations, so index 7 points past its end and must give the
        // general name and not read outside the list.
        QTest::newRow("index beyond the catalogue") << true << "7"
                                                    << "WireGuard Server";
        QTest::newRow("empty catalogue") << false << "0"
                                         << "WireGuard Server";
    }

    void theDisplayName()
    {
        QFETCH(bool, catalogue);
        QFETCH(QString, index);
        QFETCH(QString, name);
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.store("selectedServerIndex", index);
        w.store("selectedSubServerIndex", "0");
        if (catalogue)
            w.loadCatalogue();
        QCoro::waitFor(w.provider->connectToWireguard(kNodeB));
        QVERIFY(w.logged("🔌 Starting WireGuard VPN connection to " + name));
        QTRY_COMPARE(w.tunnel.requestsOf("start").size(), 1);
        // The name used for the start is also saved, so the log and the stored document have to
        // agree.
        QCOMPARE(DocumentStore::instance().read("last_wg_server"), std::optional<Json>(name.toStdString()));
    }

    void disconnectAsksFirstWhenAScreenAsks_data()
    {
        QTest::addColumn<bool>("fromScreen");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("cancel") << true << false << false;
        QTest::newRow("disconnect") << true << true << true;
        // The answer is false here and the tunnel is stopped all the same, which shows that
        // without a screen nobody is asked.
        QTest::newRow("no screen") << false << false << true;
    }

    void disconnectAsksFirstWhenAScreenAsks()
    {
        QFETCH(bool, fromScreen);
        QFETCH(bool, answer);
        QFETCH(bool, stopped);
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.nav->answer = answer;
        // Any object will do as the screen: only its presence decides whether the confirmation is
        // shown.
        QObject screen;
        QCoro::waitFor(w.provider->disconnectWireguard(fromScreen ? &screen : nullptr));
        QTest::qWait(50);
        QCOMPARE(w.nav->moves, fromScreen ? QStringList{"confirm WireguardConfirm"} : QStringList());
        if (stopped) {
            QCOMPARE(w.tunnel.requestsOf("stop").size(), 1);
            QCOMPARE(w.log.lines().first(), QStringLiteral("🔵 Disconnecting from WireGuard..."));
            QVERIFY(w.logged("✅ Successfully disconnected from WireGuard."));
        } else {
            // No controller: nothing at all reaches the tunnel service.
            QCOMPARE(w.tunnel.requests().size(), 0);
            QVERIFY(w.log.lines().isEmpty());
        }
    }

    // Only a start or stop that failed in the end is told to the user, in the bar and under the
    // status; the log keeps its lines.
    void aTunnelFailureInTheEndIsTold_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("failures"); // the service's answers, in order
        QTest::addColumn<QString>("told");         // empty: nothing
        QTest::newRow("start fails twice") << "start" << QStringList{"wg0: no such device", "wg0: no such device"}
                                           << "The tunnel could not be set up: wg0: no such device";
        // The single failure is used up by the first try and the second one succeeds, so the user
        // is told nothing.
        QTest::newRow("start works at the retry") << "start" << QStringList{"wg0: busy"} << QString();
        QTest::newRow("stop fails, nothing stored")
            << "stop" << QStringList{"routes still in place"} << "The tunnel could not be taken down: routes still in place";
        // This reply means that the tunnel was already down, so it is not treated as a failure to
        // report.
        QTest::newRow("stop: nothing was running") << "stop" << QStringList{"service is not running"} << QString();
    }

    void aTunnelFailureInTheEndIsTold()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, failures);
        QFETCH(QString, told);
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        // Notices is shared by the whole process, so a failure left by an earlier row would
        // otherwise still be there.
        Notices::instance()->clearConnectionFailure();
        // Each call scripts the answer to one request. Two entries therefore fail both tries of a
        // start, and one entry leaves the second try to succeed.
        for (const QString &failure : failures)
            w.tunnel.failNext(operation, failure);
        if (operation == QLatin1String("start"))
            QCoro::waitFor(w.provider->connectToWireguard(kNodeA));
        else
            QCoro::waitFor(w.provider->disconnectWireguard());
        // A start is tried twice; a stop with nothing stored, once.
        QTRY_COMPARE(w.tunnel.requestsOf(operation).size(), operation == QLatin1String("start") ? 2 : 1);
        // The request has been seen, but its answer may still be on the way. The wait lets it be
        // handled before the notice is read.
        QTest::qWait(50);
        QCOMPARE(Notices::instance()->connectionFailure(), told);
        if (!told.isEmpty())
            QVERIFY(w.logged(QStringLiteral("[Snackbar disabled] %1: %2")
                                 .arg(operation == "start" ? "Connection Failed" : "Disconnect Failed", failures.last())));
    }

    void changingTheLocationWhileDisconnectedConnectsAtOnce()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.loadCatalogue();
        QObject listScreen;
        // Location 1 with sub-server 0 is France, Paris, on node B. Passing a screen is what makes
        // the provider close it, seen as the one "pop" below.
        QCoro::waitFor(w.provider->changeServerAndSubServer(1, 0, &listScreen));

        PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
        QCOMPARE(store->getString("selectedServerIndex"), std::optional<QString>("1"));
        QCOMPARE(store->getString("selectedSubServerIndex"), std::optional<QString>("0"));
        QCOMPARE(w.provider->selectedServerIndex(), 1);
        QCOMPARE(w.nav->moves, QStringList{"pop"}); // the list screen, once
        QVERIFY(w.tunnel.requestsOf("stop").isEmpty());
        QTRY_COMPARE(w.tunnel.requestsOf("start").size(), 1);
        QCOMPARE(w.startArguments().value("serverAddress").toString(), kNodeB); // France's node
        QCOMPARE(w.startArguments().value("config").toString(), kConfigB);
        QVERIFY(w.logged("🔌 Starting WireGuard VPN connection to France"));
    }

    void changingTheLocationWithAnEmptyCatalogueGoesToTheFallbackNode()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        QCoro::waitFor(w.provider->changeServerAndSubServer(0, 0, nullptr));
        QVERIFY(w.nav->moves.isEmpty()); // no screen to close
        QVERIFY(w.logged("❌ No servers available."));
        QTRY_COMPARE(w.tunnel.requestsOf("start").size(), 1);
        // With no catalogue the address can only come from the fallback domain in the settings,
        // which World sets to node B.
        QCOMPARE(w.startArguments().value("serverAddress").toString(), kNodeB);
        QVERIFY(w.logged("🔌 Starting WireGuard VPN connection to WireGuard Server"));
    }

    // The tunnel that is up is replaced, never stopped: the status still reads "Disconnecting"
    // through the real pause, then "Connecting", and the new node is asked only after the pause.
    void changingTheLocationWhileConnectedReplacesTheTunnelAfterThePause()
    {
        MainProvider::Periods periods = World::fastPeriods();
        // Only the pause takes its real default. The other periods stay short so that the status
        // changes show up quickly.
        periods.serverChangePause = MainProvider::Periods{}.serverChangePause;
        World w(periods);
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.loadCatalogue();
        w.tunnel.setStage("connected");
        QVERIFY(w.reach("Connected"));
        qint64 registeredAt = -1;
        // Keeps the time of the first request only. Node B gets a registration and then a
        // configuration request, and the later one must not move the mark.
        connect(&w.nodeB, &TestHttpServer::requestReceived, &w.nodeB, [&] {
            if (registeredAt < 0)
                registeredAt = w.tunnel.elapsedMs();
        });
        // Each tick announces even when nothing changed, so repeats are dropped and the list holds
        // just the transitions.
        QStringList statuses;
        connect(w.provider.get(), &MainProvider::changed, this, [&] {
            if (statuses.isEmpty() || statuses.last() != w.provider->connectionStatus())
                statuses << w.provider->connectionStatus();
        });
        // Stands in for the provider's own polling, which this case does not start. It is declared
        // after w and so is destroyed before it, which ends the ticks while the provider still
        // exists.
        QTimer ticking;
        connect(&ticking, &QTimer::timeout, this, [&] { w.tick(); });
        ticking.start(40);

        QObject listScreen;
        const qint64 chosenAt = w.tunnel.elapsedMs();
        QCoro::waitFor(w.provider->changeServerAndSubServer(1, 0, &listScreen));

        QCOMPARE(w.nav->moves, QStringList{"pop"});
        QVERIFY(w.tunnel.requestsOf("stop").isEmpty());
        QTRY_COMPARE(w.tunnel.requestsOf("start").size(), 1);
        QCOMPARE(w.startArguments().value("serverAddress").toString(), kNodeB);
        QCOMPARE(w.startArguments().value("config").toString(), kConfigB);
        // Both times come from the tunnel's clock. If the choice was made at 200 ms, node B may be
        // asked at 1195 ms at the earliest.
        QVERIFY2(registeredAt - chosenAt >= 995, qPrintable(QString::number(registeredAt - chosenAt)));
        // Only the first three transitions are compared, since later ticks may add more. mid()
        // also copes with a shorter list, which then just fails to match.
        QVERIFY2(statuses.mid(0, 3) == (QStringList{"Connected", "Disconnecting", "Connecting"}), qPrintable(statuses.join(u',')));
    }

    void initStartsTheMachinery()
    {
        World w;
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        QSignalSpy changed(w.provider.get(), &MainProvider::changed);
        QCoro::waitFor(w.provider->init());
        QCOMPARE(w.provider->publicIp(), QStringLiteral("192.0.2.44"));
        QVERIFY(w.provider->isSpeedMonitoring());
        QVERIFY(w.tunnel.requestsOf("initialize").size() >= 1);
        // Polling runs: ticks keep announcing and asking the service.
        const int asked = w.tunnel.requestsOf("stage").size();
        const int announced = changed.count();
        QTRY_VERIFY(w.tunnel.requestsOf("stage").size() >= asked + 2);
        QVERIFY(changed.count() >= announced + 2);
    }

    // The real polling and sampling periods.
    void pollingAndSamplingRunAtTheirPeriods()
    {
        World w(MainProvider::Periods{});
        QVERIFY2(w.problem.isEmpty(), qPrintable(w.problem));
        w.tunnel.setStage("connected");
        QVERIFY(w.reach("Connected"));
        // Started just after the status was reached, so this clock runs slightly behind the
        // sampling timer. The check at 2600 ms leaves room for that before the first sample at 3
        // s.
        QElapsedTimer sinceConnected;
        sinceConnected.start();
        QVERIFY(w.provider->isSpeedMonitoring());
        const int samples = w.probeRequests();
        QSignalSpy changed(w.provider.get(), &MainProvider::changed);
        w.provider->startGettingStage();
        QTest::qWait(300);
        // Starting the polling does not tick at once: nothing is announced in the first 300 ms,
        // and the first tick may take up to 2 seconds more.
        QCOMPARE(changed.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 2000);
        QCOMPARE(w.provider->connectionStatus(), QStringLiteral("Connected"));

        // Sampling started on entering "Connected": the first sample comes 3 s after that.
        if (sinceConnected.elapsed() < 2600) {
            QTest::qWait(2600 - sinceConnected.elapsed());
            QCOMPARE(w.probeRequests(), samples);
        }
        QTRY_VERIFY_WITH_TIMEOUT(w.probeRequests() > samples, 3000);
        // A second start of polling replaces the timer rather than adding one.
        w.provider->startGettingStage();
        // Counted after the second start. Two timers side by side would announce twice as often
        // and go over the limit of 3 in 1100 ms.
        const int ticks = changed.count();
        QTest::qWait(1100);
        QVERIFY(changed.count() - ticks <= 3);
    }
};

QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
