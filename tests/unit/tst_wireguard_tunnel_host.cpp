// The host's tunnel service: the application's calls reach a daemon on its socket and come back
// with the daemon's answers, in the words the controller relies on.
#include "host/linux/native_services.h"

#include "app/shell/app_messenger.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/tunnel_service.h"
#include "app/vpn/wireguard_notifier.h"

#include "service/protocol.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"

#include "uiengine/engine.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace lumivane;
namespace wire = lumivane::tunneld::protocol;
using lumivane::tunneld::DaemonError;
using lumivane::tunneld::ErrorCode;

namespace {

// Speaks the daemon's line protocol on a socket: records each request and answers from a table
// of operation -> error (none succeeds).
class StandInDaemon : public QObject
{
public:
    explicit StandInDaemon(const QString &path)
    {
        // A socket file left by a run that crashed would make listen() fail. The constructor does
        // not report a failure itself, so callers ask listening().
        QLocalServer::removeServer(path);
        m_server.listen(path);
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            // Takes all waiting connections at once, in case several have queued up before the
            // signal is handled.
            while (QLocalSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
                // Deleting a closed socket is also what turns its entry in m_subscribers null.
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    bool listening() const { return m_server.isListening(); }
    int subscribers() const
    {
        // Closed sockets stay in the list as null entries, so the size of the list would count too
        // many.
        return int(
            std::count_if(m_subscribers.begin(), m_subscribers.end(), [](const auto &socket) { return !socket.isNull(); }));
    }
    // Clears what a test has set or recorded but leaves the subscribers alone, because the host's
    // connection lasts longer than a single test.
    void reset()
    {
        errors.clear();
        stage = QStringLiteral("disconnected");
        requests.clear();
    }

    // An operation with an entry here fails with that error until reset(); operations without one
    // succeed.
    QHash<QString, DaemonError> errors;
    // The answer to "currentStage" and "subscribe". Changing it does not notify anyone; push()
    // does that.
    QString stage = QStringLiteral("disconnected");
    // The bodies of well-formed requests in order of arrival, including those then answered with
    // an error.
    QList<wire::Json> requests;

    // The parameter hides the member of the same name: subscribers get the event, but a later
    // "currentStage" is still answered with the old stage.
    void push(const QString &stage)
    {
        for (QLocalSocket *socket : std::as_const(m_subscribers))
            if (socket)
                socket->write(wire::stageEvent(stage));
    }
    QStringList ops() const
    {
        QStringList names;
        // A request without "op" is listed as an empty string, so it still shows up in
        // comparisons.
        for (const auto &request : requests)
            names << QString::fromStdString(request.value("op", std::string()));
        return names;
    }

private:
    void read(QLocalSocket *socket)
    {
        // One readyRead may bring several lines or only part of one. Complete lines are handled in
        // turn, and an incomplete one stays buffered until the rest arrives.
        while (socket->canReadLine()) {
            const QByteArray line = socket->readLine().trimmed();
            const wire::RequestParse parsed = wire::parseRequest(line);
            if (!parsed.request) {
                // A malformed line still gets an answer, so the sender is not left waiting, but it
                // is not recorded among the requests.
                socket->write(wire::errorAnswer(parsed.id, {ErrorCode::Refused, parsed.error}));
                continue;
            }
            requests << parsed.request->body;
            const QString op = parsed.request->op;
            // This happens before the error lookup, so a socket is listed as a subscriber even if
            // the test makes "subscribe" fail.
            if (op == QLatin1String(wire::kOpSubscribe))
                m_subscribers << socket;
            // For an operation that is not in the table, value() returns a default DaemonError,
            // which counts as no failure.
            if (const DaemonError error = errors.value(op); error.failed()) {
                socket->write(wire::errorAnswer(parsed.id, error));
                continue;
            }
            // An explicit empty object, because a default-constructed Json would be null and not
            // an object without results.
            wire::Json results = wire::Json::object();
            if (op == QLatin1String(wire::kOpCurrentStage) || op == QLatin1String(wire::kOpSubscribe))
                results["stage"] = stage.toStdString();
            socket->write(wire::okAnswer(parsed.id, results));
        }
    }

    QLocalServer m_server;
    QList<QPointer<QLocalSocket>> m_subscribers;
};

} // namespace

// The tests share one engine, one daemon and the host's single client. Qt Test runs them in the
// order of declaration, and the last one takes the daemon away for good, so new tests that need it
// belong before that one.
class TestWireguardTunnelHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_socketPath = m_dir.filePath("tunneld.sock");
        // The host keeps one daemon client per process, made with this path.
        qputenv("LUMIVANE_TUNNELD_SOCKET", QFile::encodeName(m_socketPath));
        QFile module(m_dir.filePath("data/app.so")); // the engine only checks that it exists
        QVERIFY(QDir().mkpath(m_dir.filePath("data")));
        QVERIFY(module.open(QIODevice::WriteOnly));
        module.close();
        QString error;
        // The engine must exist before the next two steps: the tunnel is registered with it, and
        // the application's calls travel through its messenger.
        m_engine = uiengine::Engine::create({m_dir.filePath("data"), {}}, &error);
        QVERIFY2(m_engine, qPrintable(error));
        host::registerWireguardTunnel(m_engine->registrarFor("wireguard_tunnel"));
        setAppMessenger(m_engine->messenger());
        // One daemon for the whole run: the host's client stays connected to it between tests.
        m_daemon = std::make_unique<StandInDaemon>(m_socketPath);
        QVERIFY(m_daemon->listening());
    }

    void init()
    {
        if (m_daemon)
            m_daemon->reset();
    }

    void cleanupTestCase()
    {
        // The application lets go of the messenger before the engine that provides it is
        // destroyed.
        m_daemon.reset();
        setAppMessenger(nullptr);
        m_engine.reset();
    }

    void callsReachTheDaemonWithTheirArguments()
    {
        StandInDaemon &daemon = *m_daemon;
        // Differs from the default "disconnected", so the stage checked below must really have
        // come from the daemon.
        daemon.stage = "connected";
        TunnelService *service = TunnelService::instance();
        QVERIFY(QCoro::waitFor(service->initialize("wg0")).ok);
        QVERIFY(QCoro::waitFor(service->start("node1.example", "[Interface]\n", "com.example.id")).ok);
        const TunnelOutcome stage = QCoro::waitFor(service->stage());
        QVERIFY(stage.ok);
        QCOMPARE(stage.stage, TunnelStage::connected);
        QVERIFY(QCoro::waitFor(service->stop()).ok);

        // The exact list also shows that these calls send nothing besides their own operations.
        QCOMPARE(daemon.ops(), (QStringList{"initialize", "start", "currentStage", "stop"}));
        QCOMPARE(daemon.requests[0].value("name", std::string()), "wg0");
        QCOMPARE(daemon.requests[1].value("serverAddress", std::string()), "node1.example");
        QCOMPARE(daemon.requests[1].value("config", std::string()), "[Interface]\n");
        QCOMPARE(daemon.requests[1].value("providerId", std::string()), "com.example.id");
        // start() was given no guard here, so these are the values sent by default: kill switch
        // "auto", no local network.
        QCOMPARE(daemon.requests[1].value("killSwitch", std::string()), "auto");
        // The fallback true is the opposite of what is expected, so a missing key fails the
        // comparison instead of passing unnoticed.
        QCOMPARE(daemon.requests[1].value("allowLan", true), false);
    }

    // The guard goes to the daemon as the application says, with each start and on its own; a
    // word the host does not know keeps the kill switch on.
    void theGuardReachesTheDaemon_data()
    {
        QTest::addColumn<QString>("killSwitch");
        QTest::addColumn<bool>("allowLan");
        QTest::addColumn<QString>("sent");
        QTest::newRow("off, local network") << "off" << true << "off";
        QTest::newRow("auto") << "auto" << false << "auto";
        // A mistyped "off" must not switch the protection off, so the host sends "auto" instead.
        QTest::newRow("garbled") << "of" << false << "auto";
    }

    void theGuardReachesTheDaemon()
    {
        QFETCH(QString, killSwitch);
        QFETCH(bool, allowLan);
        QFETCH(QString, sent);
        StandInDaemon &daemon = *m_daemon;
        // Calls the host's channel directly, below TunnelService, so that the words reach the host
        // exactly as the row gives them.
        uiengine::MethodChannel channel(m_engine->messenger(), QString::fromLatin1(uiengine::services::kWireguardTunnel));
        const QVariantMap guard{{"killSwitch", killSwitch}, {"allowLan", allowLan}};
        QVariantMap start = guard;
        // insert() with a map merges it, so the start request carries the guard next to its own
        // arguments.
        start.insert({{"serverAddress", "node1.example"}, {"config", "[Interface]\n"}, {"providerBundleIdentifier", "id"}});
        QVERIFY(QCoro::waitFor(channel.invoke("start", start)).ok());
        QVERIFY(QCoro::waitFor(channel.invoke("setGuard", guard)).ok());
        QCOMPARE(daemon.ops(), (QStringList{"start", "setGuard"}));
        for (const wire::Json &request : daemon.requests) {
            QCOMPARE(request.value("killSwitch", std::string()), sent.toStdString());
            // The fallback is again the opposite of the expected value, so a missing key is
            // noticed in either row.
            QCOMPARE(request.value("allowLan", !allowLan), allowLan);
        }
        // Changing the guard on its own must not send a configuration along.
        QVERIFY(!daemon.requests[1].contains("config"));
    }

    // The code decides which texts the controller recognises; every other text is the daemon's own.
    void errorsKeepTheDaemonsText_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("daemonError");
        QTest::addColumn<QString>("expected");
        const int alreadyRunning = int(ErrorCode::AlreadyRunning);
        const int notRunning = int(ErrorCode::NotRunning);
        const int internal = int(ErrorCode::Internal);
        // The text already contains "already running", so it passes unchanged. The next row lacks
        // the phrase and gets it put in front.
        QTest::newRow("start while up") << "start" << alreadyRunning << "tunnel wg0 is already running"
                                        << "tunnel wg0 is already running";
        QTest::newRow("start while up, other words")
            << "start" << alreadyRunning << "wg0 is up with this configuration"
            << "the tunnel's service is already running: wg0 is up with this configuration";
        QTest::newRow("bad configuration") << "start" << int(ErrorCode::InvalidConfig)
                                           << "invalid configuration: line 3: PostUp is not allowed"
                                           << "invalid configuration: line 3: PostUp is not allowed";
        // The code here is Internal, so the error must not read like "already running". The phrase
        // is reworded to "already up", whatever its upper and lower case, and the rest stays.
        QTest::newRow("failed start naming the phrase") << "start" << internal << "wg-quick: tunnel is Already Running elsewhere"
                                                        << "wg-quick: tunnel is already up elsewhere";
        // The prefix is added even though the text says "is not running" itself: those words alone
        // are not the phrase that marks a stopped service.
        QTest::newRow("nothing to stop") << "stop" << notRunning << "tunnel wg0 is not running"
                                         << "the tunnel's service is not running: tunnel wg0 is not running";
        QTest::newRow("nothing to stop, other words") << "stop" << notRunning << "nothing of ours is up"
                                                      << "the tunnel's service is not running: nothing of ours is up";
        QTest::newRow("stop that failed") << "stop" << internal << "could not stop tunnel wg0: device busy"
                                          << "could not stop tunnel wg0: device busy";
        // "not found" is reworded for the same reason: this stop really failed and must not pass
        // for one with nothing to stop.
        QTest::newRow("failed stop naming the phrases")
            << "stop" << internal << "could not stop wg0: resolvconf: command not found"
            << "could not stop wg0: resolvconf: command missing";
        QTest::newRow("bad name") << "initialize" << int(ErrorCode::InvalidConfig) << "invalid interface name"
                                  << "invalid interface name";
        QTest::newRow("guard refused") << "setGuard" << int(ErrorCode::Internal) << "nft: table could not be replaced"
                                       << "nft: table could not be replaced";
        // A daemon that does not know the operation refuses it, and its text comes through
        // unchanged.
        QTest::newRow("daemon without a guard") << "setGuard" << int(ErrorCode::Refused) << "unknown operation \"setGuard\""
                                                << "unknown operation \"setGuard\"";
    }

    void errorsKeepTheDaemonsText()
    {
        QFETCH(QString, op);
        QFETCH(int, code);
        QFETCH(QString, daemonError);
        QFETCH(QString, expected);
        StandInDaemon &daemon = *m_daemon;
        // Only the operation under test fails, so an error can be traced to that one call.
        daemon.errors.insert(op, DaemonError(ErrorCode(code), daemonError));
        TunnelService *service = TunnelService::instance();
        TunnelOutcome outcome;
        if (op == QLatin1String("start"))
            outcome = QCoro::waitFor(service->start("node1.example", "[Interface]\n", "id"));
        else if (op == QLatin1String("stop"))
            outcome = QCoro::waitFor(service->stop());
        else if (op == QLatin1String("setGuard"))
            outcome = QCoro::waitFor(service->setGuard("off", true));
        else
            outcome = QCoro::waitFor(service->initialize("wg0"));
        QVERIFY(!outcome.ok);
        // The service was there and answered; the flag must not be set for an error that the
        // daemon reported.
        QVERIFY(!outcome.serviceMissing);
        QCOMPARE(outcome.error, expected);
    }

    // The controller, the host and the daemon together: nothing up means nothing to force.
    void aStopWithNothingUpEndsDisconnectedWithoutAForcedCycle()
    {
        test::TestHome home;
        test::LogCapture log;
        QCoro::waitFor(DocumentStore::instance().open());
        // A stored server and configuration give a forced cycle something to start with, so the
        // missing "start" below is a decision and not a lack of data.
        QCoro::waitFor(DocumentStore::instance().write("last_wg_server", "Berlin"));
        QCoro::waitFor(DocumentStore::instance().write("last_wg_config", "[Interface]\n"));
        StandInDaemon &daemon = *m_daemon;
        // The host puts its prefix in front of this text, and the log line checked at the end
        // shows the combined result.
        daemon.errors.insert("stop", DaemonError(ErrorCode::NotRunning, "tunnel wg0 is not running"));
        WireguardNotifier notifier;
        QCoro::waitFor(notifier.disconnect());
        QCOMPARE(notifier.state().stage(), TunnelStage::disconnected);
        QVERIFY(!daemon.ops().contains("start"));
        QCOMPARE(log.lines(),
                 QStringList{"Service was not running: the tunnel's service is not running: tunnel wg0 is not running"});
    }

    void stagesPushedByTheDaemonReachTheController()
    {
        test::TestHome home;
        QCoro::waitFor(DocumentStore::instance().open());
        StandInDaemon &daemon = *m_daemon;
        WireguardNotifier notifier;
        QTRY_VERIFY(daemon.ops().contains("currentStage")); // its initialisation is under way
        // An event reaches only sockets that have already subscribed, so pushing earlier would
        // lose it.
        QTRY_VERIFY(daemon.subscribers() > 0);
        // Leaves time for the remaining answers of the initialisation, which could otherwise
        // overwrite the pushed stage.
        QTest::qWait(50);
        daemon.push("denied");
        QTRY_COMPARE(notifier.state().stage(), TunnelStage::denied);
        // The user gets a general message, although the daemon sent just the name of a stage.
        QCOMPARE(notifier.state().errorMessage(), QStringLiteral("VPN connection error"));
    }

    void anUnreachableDaemonIsNamedByItsSocket()
    {
        m_daemon.reset(); // the daemon goes away, and with it the client's connection
        // Gives the client time to notice that its connection has closed before it is asked again.
        QTest::qWait(50);
        const TunnelOutcome outcome = QCoro::waitFor(TunnelService::instance()->initialize("wg0"));
        QVERIFY(!outcome.ok);
        // The host's side of the service still answers, so this is an ordinary error and not a
        // missing service.
        QVERIFY(!outcome.serviceMissing);
        QVERIFY2(outcome.error.contains(m_socketPath), qPrintable(outcome.error));
        const TunnelOutcome stage = QCoro::waitFor(TunnelService::instance()->stage());
        // Without a daemon the stage is unknown, so the query has to fail and may not report
        // "disconnected".
        QVERIFY(!stage.ok);
        QVERIFY2(stage.error.contains(m_socketPath), qPrintable(stage.error));
    }

private:
    QTemporaryDir m_dir;
    // Kept because the last test looks for this path in the error texts.
    QString m_socketPath;
    std::unique_ptr<uiengine::Engine> m_engine;
    std::unique_ptr<StandInDaemon> m_daemon;
};

QTEST_MAIN(TestWireguardTunnelHost)
#include "tst_wireguard_tunnel_host.moc"
