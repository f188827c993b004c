// The tunnel controller against a scripted tunnel service: initialisation, the start with its one
// retry, the stop with its fallbacks, stage reports and the connection history.
#include "app/shell/app_messenger.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"
#include "app/vpn/wireguard_notifier.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"

#include <QCoroTask>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace lumivane;
using lumivane::test::FakeTunnelService;
using lumivane::test::LogCapture;
using lumivane::test::TestHome;

namespace {

// A complete configuration with test-only keys. The tests compare it character by character after
// a round trip through the store and the channel, so the line breaks count, and one test searches
// the file on disk for the word "PrivateKey".
const QString kConfig =
    QStringLiteral("[Interface]\nPrivateKey = cHSpcnG7ZN7cWXqxNq6mALAof3YkNP7dlFubSNAhOZV=\nAddress = 10.7.0.2/32\n\n"
                   "[Peer]\nPublicKey = cHVibGljLWtleS1mb3ItdGVzdHMtb25seS0wMDAwMDA=\nEndpoint = node.example:51820\n");

// One isolated world per test: empty stores, a messenger of its own with the scripted service.
struct World
{
    TestHome home;
    uiengine::Messenger messenger;
    // Declared after the messenger it is registered with, and so destroyed before it. Tests reset
    // this pointer to play a host without a tunnel service.
    std::unique_ptr<FakeTunnelService> tunnel = std::make_unique<FakeTunnelService>(&messenger);
    LogCapture log;

    World()
    {
        setAppMessenger(&messenger);
        // Waited for because an unopened store refuses writes, and tests call store() straight
        // after constructing the World.
        QCoro::waitFor(DocumentStore::instance().open());
    }
    // Clears the application-wide pointer before the messenger member is destroyed.
    ~World() { setAppMessenger(nullptr); }

    // Blocks until the value is written, so a controller constructed afterwards finds it.
    void store(const QString &key, const Json &value) { QCoro::waitFor(DocumentStore::instance().write(key, value)); }
    // Server, address and configuration belong together: a stop that fails for an unrecognised
    // reason starts the tunnel again from these three values, and does not do so when the
    // configuration is absent.
    void storeLastTunnel(const QString &server, const QString &address, const QString &config)
    {
        store("last_wg_server", server.toStdString());
        store("last_wg_address", address.toStdString());
        store("last_wg_config", config.toStdString());
    }
    // The stored entries, oldest first. A missing key or a value that is not an array gives an
    // empty list, so tests can poll this before the first entry is written.
    QStringList history() const
    {
        QStringList entries;
        if (const auto stored = DocumentStore::instance().read("wg_connection_history"); stored && stored->is_array())
            for (const auto &entry : *stored)
                entries << QString::fromStdString(entry.get<std::string>());
        return entries;
    }
};

// The controller's own initialisation runs alongside the operation; let it finish first where a
// test is about the operation alone.
void waitForInitialize(const World &world, const WireguardNotifier &notifier)
{
    // A listener on the stage stream shows that the controller has subscribed; the short wait
    // after it lets the remaining answers arrive. This works only for the first controller of a
    // World, since a second one finds the listener already there.
    QTRY_VERIFY(world.tunnel->hasListener());
    QTest::qWait(20);
    Q_UNUSED(notifier);
}

// The calls from index from onwards, that one included, without the stage queries. For initialize,
// stage, stop and from 2 the result is just stop. The index must not be negative, so callers that
// look up "stop" need one to have been recorded.
QStringList methodsAfter(const QStringList &methods, int from)
{
    QStringList rest;
    for (int i = from; i < methods.size(); ++i)
        if (methods[i] != QLatin1String("stage")) // the controller's own initialisation asks for it
            rest << methods[i];
    return rest;
}

} // namespace

// Constructing a WireguardNotifier starts its initialisation, which runs beside whatever the test
// does next. Tests therefore script failures either before construction, to hit the
// initialisation, or after waitForInitialize, to hit the operation.
class TestWireguardNotifier : public QObject
{
    Q_OBJECT

private slots:
    // An argument left out means "keep", not "clear". This is why an error message outlives later
    // stage changes in several of the tests below.
    void copyWithReplacesOnlyWhatIsGiven()
    {
        const WireguardState initial = WireguardState::initial();
        QCOMPARE(initial.stage(), TunnelStage::disconnected);
        QVERIFY(initial.connectedServer().isEmpty());
        QVERIFY(initial.errorMessage().isEmpty());
        const WireguardState a = initial.copyWith(TunnelStage::denied, QStringLiteral("Berlin"), QStringLiteral("boom"));
        const WireguardState b = a.copyWith(TunnelStage::connected);
        QCOMPARE(b.stage(), TunnelStage::connected);
        QCOMPARE(b.connectedServer(), QStringLiteral("Berlin"));
        QCOMPARE(b.errorMessage(), QStringLiteral("boom"));
        QCOMPARE(a.stage(), TunnelStage::denied); // the original is untouched
    }

    // The stage comes from the service and the server name from the store; neither of them alone
    // gives the full state after a restart with the tunnel still up.
    void initializeTakesTheServiceStageAndTheLastServer()
    {
        World world;
        world.store("last_wg_server", "Berlin");
        world.tunnel->setStage("connected");
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        QCOMPARE(notifier.state().stage(), TunnelStage::connected);
        QCOMPARE(notifier.state().connectedServer(), QStringLiteral("Berlin"));
        QVERIFY(notifier.state().errorMessage().isEmpty());
        // Exactly one call of each, in this order: the interface is set up before its stage is
        // asked for.
        QCOMPARE(world.tunnel->methods(), (QStringList{"initialize", "stage"}));
        QCOMPARE(world.tunnel->requests().first().arguments.value("name").toString(), QStringLiteral("wg0"));
    }

    // Whatever goes wrong on the way, the outcome has one form: the stage denied and a message
    // starting with "Init error: ".
    void initializeFailuresEndInDenied_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expectedError");
        QTest::newRow("initialise fails") << "initialize"
                                          << "daemon refused"
                                          << "Init error: daemon refused";
        QTest::newRow("stage query fails") << "stage"
                                           << "no stage"
                                           << "Init error: no stage";
        // The value "stage-name" is a marker for the test body, not a method: the query succeeds,
        // but with a name that is no stage. A stage report with such a name is ignored, while here
        // it is a failure.
        QTest::newRow("stage not known") << "stage-name"
                                         << "sideways"
                                         << "Init error: the tunnel service answered an unknown stage \"sideways\"";
        QTest::newRow("no service at all") << ""
                                           << ""
                                           << "Init error: no handler for wireguard_tunnel";
    }

    void initializeFailuresEndInDenied()
    {
        QFETCH(QString, failing);
        QFETCH(QString, answer);
        QFETCH(QString, expectedError);
        World world;
        // The service has to be gone or scripted before the controller is constructed, because the
        // construction already sends the calls.
        if (failing.isEmpty())
            world.tunnel.reset();
        else if (failing == QLatin1String("stage-name"))
            world.tunnel->succeedNext("stage", answer);
        else
            world.tunnel->failNext(failing, answer);
        WireguardNotifier notifier;
        // Polled on the message rather than through waitForInitialize, which needs a service to
        // ask for its listener, and one row has none.
        QTRY_COMPARE(notifier.state().errorMessage(), expectedError);
        QCOMPARE(notifier.state().stage(), TunnelStage::denied);
        // These failures are told through the state alone; nothing is logged.
        QVERIFY2(world.log.lines().isEmpty(), qPrintable(world.log.lines().join('\n')));
    }

    void aStartSendsTheTunnelAndRemembersIt()
    {
        World world;
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        // Drops the initialisation's own calls. What is left below belongs to the start, which
        // sends an initialize of its own first.
        world.tunnel->clearRequests();
        QCoro::waitFor(notifier.startVPN("node1.example", "Berlin", kConfig));

        QCOMPARE(world.tunnel->methods(), (QStringList{"initialize", "start"}));
        const QVariantMap start = world.tunnel->requests().last().arguments;
        QCOMPARE(start.value("serverAddress").toString(), QStringLiteral("node1.example"));
        // The configuration goes to the service unsealed and unchanged; only the stored copy is
        // sealed.
        QCOMPARE(start.value("config").toString(), kConfig);
        QCOMPARE(start.value("providerBundleIdentifier").toString(), QStringLiteral("com.tarnwell.vpnapp.WGExtension"));
        // Nothing more until the service reports: the stage stays where the start put it.
        QCOMPARE(notifier.state().stage(), TunnelStage::connecting);
        QCOMPARE(notifier.state().connectedServer(), QStringLiteral("Berlin"));
        // Reads through the store, which gives back the plain configuration.
        QCOMPARE(DocumentStore::instance().read("last_wg_server")->get<std::string>(), "Berlin");
        QCOMPARE(DocumentStore::instance().read("last_wg_address")->get<std::string>(), "node1.example");
        QCOMPARE(QString::fromStdString(DocumentStore::instance().read("last_wg_config")->get<std::string>()), kConfig);
        // Opened directly, past the store, to see the bytes as they lie on disk.
        QFile file(world.home.storageDirectory() + "/documents.json");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("PrivateKey")); // the configuration is sealed at rest
        QVERIFY(world.log.lines().isEmpty());
    }

    // An error that contains "already running", in whatever case, counts as connected and is not
    // retried. Other errors are retried once. The message of a first failure stays, whether the
    // retry succeeds or finds the tunnel running, and is replaced only by a second failure.
    void failedStarts_data()
    {
        QTest::addColumn<QStringList>("startErrors"); // one per attempt; empty means it succeeds
        QTest::addColumn<int>("expectedStarts");
        QTest::addColumn<TunnelStage>("expectedStage");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QStringList>("expectedLog");
        const QString already = "WireGuard service is already running, which may indicate an active connection";
        const QString retrying = "Retrying WireGuard connection once after failure";
        QTest::newRow("already running, in capitals")
            << QStringList{"Tunnel WG0 IS ALREADY RUNNING"} << 1 << TunnelStage::connected << "" << QStringList{already};
        QTest::newRow("service is already running")
            << QStringList{"The service is already running."} << 1 << TunnelStage::connected << "" << QStringList{already};
        QTest::newRow("fails twice, second text kept")
            << QStringList{"first failure", "second failure"} << 2 << TunnelStage::denied << "Start failed: second failure"
            << QStringList{retrying};
        // An accepted start does not change the state by itself, so the denied stage of the first
        // attempt is still there; a stage report from the service would move it on.
        QTest::newRow("second attempt succeeds") << QStringList{"first failure", ""} << 2 << TunnelStage::denied
                                                 << "Start failed: first failure" << QStringList{retrying};
        // Here the stage does change, since "already running" is taken as connected, but the
        // message of the first attempt stays beside it.
        QTest::newRow("retry finds it running") << QStringList{"first failure", "already running"} << 2 << TunnelStage::connected
                                                << "Start failed: first failure" << QStringList{retrying, already};
    }

    void failedStarts()
    {
        QFETCH(QStringList, startErrors);
        QFETCH(int, expectedStarts);
        QFETCH(TunnelStage, expectedStage);
        QFETCH(QString, expectedError);
        QFETCH(QStringList, expectedLog);
        World world;
        // One scripted answer per attempt, used in order. They concern only "start", so the
        // controller's initialisation, which sends none, leaves them for the operation.
        for (const QString &error : startErrors) {
            if (error.isEmpty())
                world.tunnel->succeedNext("start");
            else
                world.tunnel->failNext("start", error);
        }
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        QCoro::waitFor(notifier.startVPN("node1.example", "Berlin", kConfig));

        // Checks the limit of one retry: two starts after an ordinary first failure, a single one
        // when the tunnel was already running.
        QCOMPARE(world.tunnel->requestsOf("start").size(), expectedStarts);
        QCOMPARE(notifier.state().stage(), expectedStage);
        QCOMPARE(notifier.state().errorMessage(), expectedError);
        // The same in each row: the server is noted when the start begins and is kept when it
        // fails.
        QCOMPARE(notifier.state().connectedServer(), QStringLiteral("Berlin"));
        QCOMPARE(world.log.lines(), expectedLog);
    }

    void aStartGoesOnWhenItsInitialiseFails()
    {
        World world;
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        world.tunnel->clearRequests();
        // Scripted after the controller's own initialisation, so that it hits the initialize sent
        // by startVPN.
        world.tunnel->failNext("initialize", "interface busy");
        QCoro::waitFor(notifier.startVPN("node1.example", "Berlin", kConfig));
        QCOMPARE(world.tunnel->methods(), (QStringList{"initialize", "start"}));
        // The failed initialize is only a warning, since the interface may exist from before; the
        // start goes out regardless and decides the outcome.
        QCOMPARE(world.log.lines(), QStringList{"WireGuard initialization warning (may be already initialized): interface busy"});
        QCOMPARE(notifier.state().stage(), TunnelStage::connecting);
    }

    void aStoreThatCannotWriteFailsTheStart()
    {
        World world;
        DocumentStore::resetInstance(); // a fresh, unopened container refuses writes
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        QCoro::waitFor(notifier.startVPN("node1.example", "Berlin", kConfig));
        // The tunnel is remembered before the service is asked to start it, so a failing write
        // ends both attempts before any request is sent.
        QCOMPARE(world.tunnel->requestsOf("start").size(), 0);
        QCOMPARE(notifier.state().stage(), TunnelStage::denied);
        // Only the beginning is compared, because the rest of the text comes from the store.
        QVERIFY(notifier.state().errorMessage().startsWith("Start failed: "));
        // A failing store is retried like a failing service, once and with the same line.
        QCOMPARE(world.log.lines(), QStringList{"Retrying WireGuard connection once after failure"});
    }

    // Errors that say there was nothing to stop count as stopped, without regard to case, and
    // leave the message alone. Only an unrecognised error ends in denied, and here only because
    // nothing is stored to force a cycle with.
    void stopOutcomes_data()
    {
        QTest::addColumn<QString>("stopError"); // empty: the stop succeeds; "-": no service at all
        QTest::addColumn<bool>("lastServerStored");
        QTest::addColumn<TunnelStage>("expectedStage");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QStringList>("expectedLog");
        QTest::newRow("stopped") << "" << true << TunnelStage::disconnected << ""
                                 << QStringList{"WireGuard VPN stopped successfully"};
        // Its own initialisation failed the same way first; the stop leaves that message.
        QTest::newRow("no service")
            << "-" << true << TunnelStage::disconnected << "Init error: no handler for wireguard_tunnel"
            << QStringList{"Plugin not available error (expected on simulators): no handler for wireguard_tunnel"};
        QTest::newRow("Not Found") << "Tunnel Not Found" << true << TunnelStage::disconnected << ""
                                   << QStringList{"Service was not running: Tunnel Not Found"};
        QTest::newRow("service is not running") << "The Service Is Not Running" << true << TunnelStage::disconnected << ""
                                                << QStringList{"Service was not running: The Service Is Not Running"};
        QTest::newRow("not active") << "tunnel not active" << true << TunnelStage::disconnected << ""
                                    << QStringList{"Service was not running: tunnel not active"};
        // With a stored tunnel this error would lead to a new start and a second stop; with an
        // empty store it is reported at once.
        QTest::newRow("unrecognised, nothing stored") << "kaput" << false << TunnelStage::denied << "Disconnect failed: kaput"
                                                      << QStringList{"WireGuard disconnect error: kaput"};
    }

    void stopOutcomes()
    {
        QFETCH(QString, stopError);
        QFETCH(bool, lastServerStored);
        QFETCH(TunnelStage, expectedStage);
        QFETCH(QString, expectedError);
        QFETCH(QStringList, expectedLog);
        World world;
        if (lastServerStored)
            world.storeLastTunnel("Berlin", "node1.example", kConfig);
        if (stopError == QLatin1String("-"))
            world.tunnel.reset();
        else if (!stopError.isEmpty())
            world.tunnel->failNext("stop", stopError);
        WireguardNotifier notifier;
        // The helper asks the tunnel service for its listener, so it must be skipped when the
        // service has been removed.
        if (world.tunnel)
            waitForInitialize(world, notifier);
        QCoro::waitFor(notifier.disconnect());

        QCOMPARE(notifier.state().stage(), expectedStage);
        QCOMPARE(notifier.state().errorMessage(), expectedError);
        QCOMPARE(world.log.lines(), expectedLog);
        if (world.tunnel) { // nothing after the one stop
            // Gives a wrongly sent follow-up call time to arrive before the calls are compared.
            QTest::qWait(50);
            // Starts at the first stop, so the initialisation's calls before it do not count:
            // initialize, stage, stop is reduced to stop.
            QCOMPARE(methodsAfter(world.tunnel->methods(), world.tunnel->methods().indexOf("stop")), QStringList{"stop"});
        }
    }

    // A server name alone is not enough to start the tunnel again, so the error is reported
    // directly instead of sending a start without a configuration.
    void aStopWithAServerButNoConfigurationStoredIsNotForced()
    {
        World world;
        world.store("last_wg_server", "Berlin");
        world.tunnel->failNext("stop", "kaput");
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        QCoro::waitFor(notifier.disconnect());
        QCOMPARE(world.tunnel->requestsOf("start").size(), 0);
        QCOMPARE(notifier.state().errorMessage(), QStringLiteral("Disconnect failed: kaput"));
    }

    // When the service cannot stop a tunnel for an unknown reason, it is started again from the
    // stored values and then stopped once more. The outcome of that second stop decides: success
    // clears the way to disconnected, failure ends in denied with the second error's text.
    void anUnrecognisedStopForcesACycleWithTheLastTunnel_data()
    {
        QTest::addColumn<QString>("secondStopError");
        QTest::addColumn<TunnelStage>("expectedStage");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QStringList>("expectedLog");
        QTest::newRow("second stop works") << "" << TunnelStage::disconnected << ""
                                           << QStringList{"Attempting force reconnect and disconnect"};
        // Here "kaput" appears neither in the state nor in the log; only the second error is
        // reported, once for the final attempt and once for the whole operation.
        QTest::newRow("second stop fails") << "still stuck" << TunnelStage::denied << "Disconnect failed: still stuck"
                                           << QStringList{"Attempting force reconnect and disconnect",
                                                          "Final disconnect attempt failed: still stuck",
                                                          "WireGuard disconnect error: still stuck"};
    }

    void anUnrecognisedStopForcesACycleWithTheLastTunnel()
    {
        QFETCH(QString, secondStopError);
        QFETCH(TunnelStage, expectedStage);
        QFETCH(QString, expectedError);
        QFETCH(QStringList, expectedLog);
        World world;
        world.storeLastTunnel("Berlin", "node1.example", kConfig);
        // The first failure is for the ordinary stop. Without a second one queued, the stop at the
        // end of the cycle succeeds.
        world.tunnel->failNext("stop", "kaput");
        if (!secondStopError.isEmpty())
            world.tunnel->failNext("stop", secondStopError);
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        QCoro::waitFor(notifier.disconnect());

        const QStringList methods = world.tunnel->methods();
        // The whole cycle in order, from the first stop on. The list is exact, so a third stop or
        // a second start would fail the comparison.
        QCOMPARE(methodsAfter(methods, methods.indexOf("stop")), (QStringList{"stop", "initialize", "start", "stop"}));
        const auto start = world.tunnel->requestsOf("start").first();
        QCOMPARE(start.arguments.value("serverAddress").toString(), QStringLiteral("node1.example"));
        QCOMPARE(start.arguments.value("config").toString(), kConfig);
        // Counted from the answer to the start, not from its sending, up to the arrival of the
        // second stop.
        const qint64 pause = world.tunnel->requestsOf("stop").last().receivedAtMs - start.answeredAtMs;
        // The tunnel gets at least half a second to come up before it is stopped again; the upper
        // bound only leaves room for a slow machine.
        QVERIFY2(pause >= 500 && pause < 2500, qPrintable(QString::number(pause)));

        QCOMPARE(notifier.state().stage(), expectedStage);
        QCOMPARE(notifier.state().errorMessage(), expectedError);
        QCOMPARE(world.log.lines(), expectedLog);
    }

    // Only denied brings a message of its own. Later stages replace the stage and keep that
    // message, so "denied" then "connected" ends as connected with the error text still set. A
    // name that is no stage changes nothing.
    void stageReports_data()
    {
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<TunnelStage>("expectedStage");
        QTest::addColumn<QString>("expectedError");
        QTest::newRow("denied sets its message") << QStringList{"denied"} << TunnelStage::denied << "VPN connection error";
        QTest::newRow("connected keeps it") << QStringList{"denied", "connected"} << TunnelStage::connected
                                            << "VPN connection error";
        QTest::newRow("other stages are taken as they are") << QStringList{"preparing"} << TunnelStage::preparing << "";
        // The name noConnection is a known stage and is taken; "sideways" after it must not
        // disturb it.
        QTest::newRow("unknown names are ignored") << QStringList{"noConnection", "sideways"} << TunnelStage::noConnection << "";
    }

    void stageReports()
    {
        QFETCH(QStringList, reports);
        QFETCH(TunnelStage, expectedStage);
        QFETCH(QString, expectedError);
        World world;
        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        // A push is verified because it reaches someone only while a listener is subscribed, which
        // waitForInitialize has made sure of.
        for (const QString &stage : reports)
            QVERIFY(world.tunnel->pushStage(stage));
        // A fixed wait, since an ignored report leaves nothing to poll for.
        QTest::qWait(50);
        QCOMPARE(notifier.state().stage(), expectedStage);
        QCOMPARE(notifier.state().errorMessage(), expectedError);
    }

    // Ten is the limit after adding: nine stored entries become ten, while ten stored ones would
    // become eleven and lose the oldest.
    void connectedReportsKeepTenHistoryEntries_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("expectedCount");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("nine") << 9 << 10;
        QTest::newRow("ten: oldest goes") << 10 << 10;
    }

    void connectedReportsKeepTenHistoryEntries()
    {
        QFETCH(int, stored);
        QFETCH(int, expectedCount);
        World world;
        Json old = Json::array();
        // Numbered from 0, the oldest first, so the first entry left over tells how many were
        // dropped.
        for (int i = 0; i < stored; ++i)
            old.push_back(QStringLiteral("old %1,2024-01-01T00:00:00.000").arg(i).toStdString());
        world.store("wg_connection_history", old);
        world.store("last_wg_server", "Frankfurt, DE"); // a comma in the name stays as it is

        WireguardNotifier notifier;
        waitForInitialize(world, notifier);
        QVERIFY(world.tunnel->pushStage("connected"));
        // Old entries may already be there, so the wait is for a last entry with the new server's
        // name. The check for an empty list comes first because last() must not be called on one.
        QTRY_VERIFY(!world.history().isEmpty() && world.history().last().startsWith("Frankfurt"));

        const QStringList history = world.history();
        QCOMPARE(history.size(), expectedCount);
        // With ten stored, "old 0" was dropped and "old 1" leads; with nine, "old 0" is still
        // first.
        if (stored > 0)
            QCOMPARE(history.first(), stored == 10 ? QStringLiteral("old 1,2024-01-01T00:00:00.000")
                                                   : QStringLiteral("old 0,2024-01-01T00:00:00.000"));
        const QString entry = history.last();
        // The entry is the name, a comma and the time. Since the name may contain commas itself,
        // the time is what follows the last comma. Three or six digits are accepted for the
        // fraction of a second.
        static const QRegularExpression form("^Frankfurt, DE,(\\d{4}-\\d{2}-\\d{2})T(\\d{2}:\\d{2}:\\d{2}\\.\\d{3}(\\d{3})?)$");
        const auto match = form.match(entry);
        QVERIFY2(match.hasMatch(), qPrintable(entry));
        // The history writes a T between date and time; the two parts are joined with a space
        // here, the form the other timestamps in the stores have.
        const auto when = LocalTimestamp::fromText(match.captured(1) + ' ' + match.captured(2));
        QVERIFY(when.has_value());
        // Within a minute of now in either direction, which also rules out a time written in
        // another zone than the local one, unless the two agree.
        QVERIFY(qAbs(when->local.secsTo(QDateTime::currentDateTime())) < 60);
    }

    void onlyTheNewestControllerHearsStages()
    {
        World world;
        world.store("last_wg_server", "Berlin");
        auto older = std::make_unique<WireguardNotifier>();
        waitForInitialize(world, *older);
        // Taken once the older controller has subscribed, as the number that must not grow when
        // the newer one arrives.
        const int listens = world.tunnel->listenCount();
        WireguardNotifier newer;
        // The listener of the older controller is already there, so waitForInitialize would not
        // wait for the newer one. Its loaded server name is the sign used instead.
        QTRY_VERIFY(newer.state().connectedServer() == QLatin1String("Berlin"));
        QTest::qWait(50);
        QVERIFY(world.tunnel->listenCount() == listens); // the stream is subscribed once
        QVERIFY(world.tunnel->pushStage("connected"));
        QTRY_COMPARE(world.history().size(), 1);
        // Leaves time for a second entry, which would appear if both controllers handled the same
        // report.
        QTest::qWait(50);
        QCOMPARE(world.history().size(), 1); // one connection, one entry
        QCOMPARE(newer.state().stage(), TunnelStage::connected);
        // The older controller keeps its last stage, as reports now go to the newer one.
        QCOMPARE(older->state().stage(), TunnelStage::disconnected);
        older.reset(); // a controller that is gone is not touched again
        // After the older one is destroyed the stream must still reach the newer one, so its end
        // may not cancel the shared subscription.
        QVERIFY(world.tunnel->pushStage("denied"));
        QTRY_COMPARE(newer.state().stage(), TunnelStage::denied);
    }

    void aControllerDroppedMidOperationIsNotTouched()
    {
        World world;
        // The answer comes 100 ms late, so the controller is destroyed while its stop is still
        // open.
        world.tunnel->failNext("stop", "kaput", 100);
        // With a stored tunnel, "kaput" would lead into the forced cycle, so there are further
        // steps that could touch the controller after the answer.
        world.storeLastTunnel("Berlin", "node1.example", kConfig);
        auto notifier = std::make_unique<WireguardNotifier>();
        // Neither task is waited for: both operations are left suspended when the controller is
        // reset two lines further on.
        notifier->disconnect();
        notifier->startVPN("node1.example", "Berlin", kConfig);
        notifier.reset();
        // Outlasts the delayed answer of 100 ms, so the suspended operations are resumed or
        // dropped within this test and not in a later one.
        QTest::qWait(300); // the answers arrive for an object that is gone
        QVERIFY(world.tunnel->requestsOf("stop").size() == 1);
    }
};

// The waits and the delayed answers need an event loop, but no GUI application.
QTEST_GUILESS_MAIN(TestWireguardNotifier)
#include "tst_wireguard_notifier.moc"
