// The tray icon end to end inside one process: the host's tray service on a messenger, the
// application's bridge feeding it from the real MainProvider, and the scripted tunnel service
// behind the connection. The menu's connect/disconnect entry must do what the home screen's main
// button does; closing the window hides it only while a tray shows the icon.
#include "app/core/settings.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/shell/app_scope.h"
#include "app/shell/desktop_integration.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"
#include "host/linux/tray_service.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_home.h"
#include "tests/support/test_http_server.h"

#include "uiengine/messenger.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoroTask>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

#include <nlohmann/json.hpp>

using namespace lumivane;
using lumivane::host::DesktopNotifier;
using lumivane::host::TrayService;
using lumivane::test::FakeTunnelService;
using lumivane::test::LogCapture;
using lumivane::test::loopbackAddress;
using lumivane::test::NotificationService;
using lumivane::test::PrivateSessionBus;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;

namespace {

// Joins the host's tray service, the application's tray bridge and a scripted tunnel service over
// one messenger, with two local HTTP servers as backend and node. A test sets the tunnel's stage
// or triggers the menu entry, then waits until the tooltip, the entry's text or the recorded
// requests show the result. The tests share the one MainProvider held by AppScope, and the first
// must stay first because it looks at the icon before that provider exists. Those that depend on a
// catalogue or a stage set it themselves.
const QString kNode = loopbackAddress(2);
// The node hands this out as its configuration, and the start request must carry it unchanged.
const QString kConfig = QStringLiteral("[Interface]\nAddress = 10.9.4.2/24\n");

// Builds a catalogue of one location with one sub-server. Address and domain are both the given
// node, so either one leads to the local server.
QByteArray catalogueOf(const QString &node)
{
    // In these nested braces a list of pairs that each begin with a string becomes an object; the
    // extra pair around the sub-server makes it an array of one.
    nlohmann::ordered_json location = {
        {"id", 1},
        {"image", "https://cdn.example/de.png"},
        {"name", "Germany"},
        {"platforms", {{"android", true}, {"ios", true}, {"macos", true}, {"windows", true}}},
        {"type", "free"},
        {"status", 1},
        {"created_at", "2024-05-01T10:20:30.000000Z"},
        {"sub_servers",
         {{{"id", 10},
           {"server_id", 1},
           {"name", "Frankfurt"},
           {"status", 1},
           {"vps_server", {{"id", 100}, {"name", "n1"}, {"ip_address", node.toStdString()}, {"domain", node.toStdString()}}}}}}};
    // The array is spelled out so that the single location stays an element of a list.
    return QByteArray::fromStdString(nlohmann::ordered_json{{"servers", nlohmann::ordered_json::array({location})}}.dump());
}

// Answers the disconnect confirmation from a script and records what was asked.
class ScriptedNavigator : public Navigator
{
public:
    // Dialog names in the order they were asked for; a test that counts them clears the list
    // first.
    QStringList asked;
    // Read when the question is asked, so it must be set before the entry is triggered.
    bool answer = true;
    // Awaits nothing, so the question is answered at once and no dialog is opened.
    QCoro::Task<bool> confirm(const QString &dialog, const QVariantMap &) override
    {
        asked << dialog;
        co_return answer;
    }
};

} // namespace

class TestTray : public QObject
{
    Q_OBJECT

    TestHome home;
    LogCapture log;
    uiengine::Messenger messenger;
    // Takes the messenger's address and so stands after it: members are made in this order and
    // destroyed in reverse.
    FakeTunnelService tunnel{&messenger};
    QWindow window;
    TrayService *tray = nullptr;
    TrayBridge *bridge = nullptr;
    TestHttpServer node;
    TestHttpServer backend;
    ScriptedNavigator navigator;

    // A call and not a stored pointer, because the first call creates the provider and the first
    // test needs it not to exist yet.
    MainProvider *provider() { return AppScope::instance().mainProvider(); }

    // The catalogue the backend serves now, loaded into the provider.
    void loadCatalogue(const QByteArray &body)
    {
        // The route is replaced before the request, and the wait makes sure the provider has the
        // new catalogue when this returns.
        backend.route("GET", "/api/servers", ScriptedResponse::json(200, body));
        QCoro::waitFor(provider()->pleaseGetServers());
    }

    // Waits up to five seconds for the entry to read this label, which shows that a new stage has
    // passed from the tunnel through the provider and the bridge to the menu. It returns false on
    // a timeout, so the failure is reported in the test that called it.
    bool toggleTo(const QString &label)
    {
        return QTest::qWaitFor([&] { return tray->toggleEntry()->text() == label; }, 5000);
    }

private slots:
    void initTestCase()
    {
        using std::chrono::milliseconds;
        // Set before the provider is made. With the stage polled every 40 ms, a change reaches the
        // menu well within the waits below.
        MainProvider::setPeriodsForTesting({.stagePolling = milliseconds(40),
                                            .speedSampling = milliseconds(10000),
                                            .speedFeed = milliseconds(300),
                                            .serverChangePause = milliseconds(20)});
        setAppMessenger(&messenger);
        setNavigator(&navigator);
        // The catalogue names the node without a port, so the port is fixed here; the backend's
        // address is read back from the server after it listens.
        QVERIFY(node.listen(QHostAddress(kNode), 5000));
        QVERIFY(backend.listen());
        node.route("POST", "/api/clients/generate", ScriptedResponse::json(200, "{}"));
        // Any GET on the node gets the configuration, whatever its path.
        node.route(
            "GET", "*",
            ScriptedResponse::json(200, QByteArray::fromStdString(nlohmann::json{{"config", kConfig.toStdString()}}.dump())));
        backend.route("GET", "/ip", ScriptedResponse{200, "192.0.2.44", "text/plain"});
        Settings values = Settings::defaults();
        values.backendBaseUrl = backend.baseUrl();
        values.publicIpServiceUrl = backend.baseUrl() + "/ip";
        values.fallbackNodeDomain = kNode;
        values.nodeApiToken = QStringLiteral("tray-test-token");
        values.showTrayIcon = true;
        setSettingsForTesting(values);
        // Two waits: the inner one gets the store, the outer one lets the write finish before
        // anything reads it.
        QCoro::waitFor(QCoro::waitFor(PreferencesStore::instance())->setString("name", "Ann Lee"));
        QCoro::waitFor(QCoro::waitFor(PreferencesStore::instance())->setString("pass", "secret"));

        // Decided before the service is made, so the result does not depend on the desktop the
        // test runs on.
        TrayService::setTrayAvailableForTesting(true);
        tray = new TrayService(&messenger, &window, this);
        bridge = new TrayBridge(&messenger, this);
        // Making the service and the bridge must not create the provider; the first test builds on
        // this.
        QVERIFY(!AppScope::instance().hasMainProvider());
    }

    void cleanupTestCase()
    {
        // Before the messenger and the window they use.
        delete bridge;
        // Both have this object as parent, but a QObject deletes its children only after the
        // members of the derived class are gone, which would be too late here.
        delete tray;
        TrayService::setTrayAvailableForTesting(std::nullopt);
        setNavigator(nullptr);
    }

    // Before any screen has made the holder the icon is up, disconnected, and cannot connect.
    void theIconComesUpBeforeTheProviderExists()
    {
        QVERIFY(QCoro::waitFor(bridge->start()));
        QVERIFY(tray->isRequested());
        QCOMPARE(tray->icon()->toolTip(), QStringLiteral("Lumivane: Disconnected"));
        QCOMPARE(tray->statusEntry()->text(), QStringLiteral("Lumivane: Disconnected"));
        QCOMPARE(tray->toggleEntry()->text(), QStringLiteral("Connect"));
        // The label already says Connect, but without a provider there is nothing to connect with.
        QVERIFY(!tray->toggleEntry()->isEnabled());
        QVERIFY(!AppScope::instance().hasMainProvider()); // the tray did not make it

        // This call creates the provider; the bridge has to notice it without being started again.
        provider()->startGettingStage();
        QTRY_VERIFY(tray->toggleEntry()->isEnabled());
    }

    void theIconFollowsTheConnectionStatus_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("toggle");
        // Each row's stage differs from the one before it, so the wait for the tooltip cannot be
        // met by what the last row left.
        QTest::newRow("connected") << "connected"
                                   << "Lumivane: Connected · Germany"
                                   << "Disconnect";
        QTest::newRow("disconnecting") << "disconnecting"
                                       << "Lumivane: Disconnecting"
                                       << "Disconnect";
        QTest::newRow("connecting") << "connecting"
                                    << "Lumivane: Connecting"
                                    << "Disconnect";
        QTest::newRow("disconnected") << "disconnected"
                                      << "Lumivane: Disconnected"
                                      << "Connect";
    }

    void theIconFollowsTheConnectionStatus()
    {
        QFETCH(QString, stage);
        QFETCH(QString, toolTip);
        QFETCH(QString, toggle);
        loadCatalogue(catalogueOf(kNode));
        tunnel.setStage(stage);
        QTRY_COMPARE(tray->icon()->toolTip(), toolTip);
        // Compared without a wait: once the tooltip has changed, the entry must have changed too.
        QCOMPARE(tray->toggleEntry()->text(), toggle);
        const QString status = provider()->connectionStatus();
        // QIcon has no comparison of its own, so both are drawn at 22 pixels and compared as
        // images.
        QCOMPARE(tray->icon()->icon().pixmap(22).toImage(), TrayService::iconFor(status).pixmap(22).toImage());
    }

    void theIconsTellTheStatesApart()
    {
        const QStringList statuses{"Disconnected", "Connecting", "Connected", "Error"};
        // Starting b after a takes each pair once: four statuses give six comparisons.
        for (int a = 0; a < statuses.size(); ++a)
            for (int b = a + 1; b < statuses.size(); ++b)
                QVERIFY2(TrayService::iconFor(statuses[a]).pixmap(22).toImage() !=
                             TrayService::iconFor(statuses[b]).pixmap(22).toImage(),
                         qPrintable(statuses[a] + " looks like " + statuses[b]));
        // The one intended likeness: both changing states share a picture.
        QCOMPARE(TrayService::iconFor("Disconnecting").pixmap(22).toImage(),
                 TrayService::iconFor("Connecting").pixmap(22).toImage());
    }

    // The entry reads "Connect" only at "Disconnected"; there it connects to the selected
    // location, and shows the window.
    void connectGoesToTheSelectedLocation()
    {
        loadCatalogue(catalogueOf(kNode));
        tunnel.setStage("disconnected");
        // The trigger acts on the current status, so the menu must have caught up first; at
        // another status it would ask to disconnect.
        QVERIFY(toggleTo("Connect"));
        // Hidden first, so that the visible window below is the trigger's doing.
        window.hide();
        tunnel.clearRequests();
        node.clearRequests();
        tray->toggleEntry()->trigger();
        QVERIFY(window.isVisible());
        QVERIFY(tunnel.waitForRequests(1));
        QTRY_COMPARE(tunnel.requestsOf("start").size(), 1);
        const QVariantMap start = tunnel.requestsOf("start").first().arguments;
        QCOMPARE(start.value("serverAddress").toString(), kNode);
        // The catalogue holds no configuration, so this text can only have come from the node.
        QCOMPARE(start.value("config").toString(), kConfig);
        // Nothing clears the list here; the tests that cause a question come later.
        QVERIFY(navigator.asked.isEmpty());
    }

    void withoutServersConnectOnlyReports()
    {
        loadCatalogue("{\"servers\":[]}");
        QVERIFY(!provider()->hasServers());
        tunnel.setStage("disconnected");
        QVERIFY(toggleTo("Connect"));
        tunnel.clearRequests();
        log.clear();
        tray->toggleEntry()->trigger();
        QTRY_VERIFY(log.contains("[Snackbar disabled] No Servers Available: Please wait while we fetch available servers."));
        // The report is already in the log; the pause gives a start that should not come time to
        // arrive.
        QTest::qWait(100);
        QVERIFY(tunnel.requestsOf("start").isEmpty());
    }

    // At any other status the entry asks, in the window, whether to disconnect, as the home
    // screen's button does; only a confirmed question stops the tunnel.
    void disconnectAsksFirst_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("connected, confirmed") << "connected" << true;
        QTest::newRow("connected, declined") << "connected" << false;
        QTest::newRow("connecting, confirmed") << "connecting" << true;
    }

    void disconnectAsksFirst()
    {
        QFETCH(QString, stage);
        QFETCH(bool, confirmed);
        loadCatalogue(catalogueOf(kNode));
        tunnel.setStage(stage);
        QVERIFY(toggleTo("Disconnect"));
        window.hide();
        // The list keeps the questions of earlier rows, which would spoil the exact comparison
        // below.
        navigator.asked.clear();
        navigator.answer = confirmed;
        tunnel.clearRequests();
        tray->toggleEntry()->trigger();
        QVERIFY(window.isVisible());
        QTRY_COMPARE(navigator.asked, QStringList{"WireguardConfirm"});
        if (confirmed)
            QTRY_COMPARE(tunnel.requestsOf("stop").size(), 1);
        QTest::qWait(150); // nothing more comes
        // The check above ends at the first stop, and a declined question has nothing to wait for.
        // After the pause this count catches a second stop, or one sent in spite of the refusal.
        QCOMPARE(tunnel.requestsOf("stop").size(), confirmed ? 1 : 0);
        QVERIFY(tunnel.requestsOf("start").isEmpty());
        tunnel.setStage("disconnected");
    }

    void closingHidesOnlyWithATray_data()
    {
        // The last column tells whether the close is refused, in which case the window only hides
        // and the program goes on.
        QTest::addColumn<bool>("trayShown");
        QTest::addColumn<bool>("iconRequested");
        QTest::addColumn<bool>("stillOpen");
        QTest::newRow("tray shows the icon") << true << true << true;
        QTest::newRow("desktop without a tray") << false << true << false;
        QTest::newRow("icon removed") << true << false << false;
    }

    void closingHidesOnlyWithATray()
    {
        QFETCH(bool, trayShown);
        QFETCH(bool, iconRequested);
        QFETCH(bool, stillOpen);
        TrayService::setTrayAvailableForTesting(trayShown);
        // On a desktop without a tray start() returns false, so that row relies on the icon being
        // requested since the row before.
        if (!tray->isRequested())
            QVERIFY(QCoro::waitFor(bridge->start()));
        if (!iconRequested)
            QCoro::waitFor(bridge->stop());
        window.show();
        QCloseEvent close;
        // Sent directly, so the handlers have run when this returns. A close event begins as
        // accepted, and one that is no longer accepted was refused on the way.
        QCoreApplication::sendEvent(&window, &close);
        QCOMPARE(close.isAccepted(), !stillOpen);
        if (stillOpen)
            QVERIFY(!window.isVisible());
        // Availability comes back before the icon is asked for again, otherwise start() would
        // return false.
        TrayService::setTrayAvailableForTesting(true);
        if (!iconRequested)
            QVERIFY(QCoro::waitFor(bridge->start()));
    }

    // A failed connect is said in the tooltip until the next try; with the window hidden, a
    // failure and a connection also reach the desktop, each as one notification.
    void whileHiddenTheDesktopIsTold()
    {
        // The desktop and the client each get their own connection to a private bus, so no real
        // notification appears.
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "dbus-daemon is needed (scripts/setup-deps installs it)");
        NotificationService desktop;
        QVERIFY(desktop.serveOn(bus.connect(QStringLiteral("desktop"))));
        auto notifier = std::make_unique<DesktopNotifier>(bus.connect(QStringLiteral("client")));
        notifier->setQuietPeriodForTesting(std::chrono::milliseconds(50));
        tray->setNotifierForTesting(std::move(notifier));
        loadCatalogue(catalogueOf(kNode));
        window.hide();
        tunnel.setStage("disconnected");
        QVERIFY(toggleTo("Connect"));
        // Gives an empty record while nothing has been shown, so the waits below can poll without
        // taking the last element of an empty list.
        const auto lastShown = [&] { return desktop.shown.isEmpty() ? NotificationService::Shown{} : desktop.shown.last(); };

        const QString failed = QStringLiteral("The tunnel could not be set up: wireguard-go exited");
        // Queued twice, so that a second start within the same connect fails as well.
        tunnel.failNext("start", "wireguard-go exited");
        tunnel.failNext("start", "wireguard-go exited");
        // Called on the provider and not through the menu, because the entry would show the window
        // and the desktop is told only while it is hidden.
        provider()->connectToWireguard(kNode);
        // The status stays on the first line and the failure follows on a second.
        QTRY_COMPARE(tray->icon()->toolTip(), QStringLiteral("Lumivane: Disconnected\n") + failed);
        QTRY_COMPARE(lastShown().body, failed);

        tunnel.setStage("connected");
        QTRY_COMPARE(lastShown().summary, QStringLiteral("Connected"));
        QCOMPARE(lastShown().replaces, 41u); // the one notification, changed
        QCOMPARE(tray->icon()->toolTip(), QStringLiteral("Lumivane: Connected · Germany")); // up again: nothing failed

        // With the window on screen the window says it all.
        window.show();
        const qsizetype before = desktop.shown.size();
        tunnel.setStage("disconnected");
        QVERIFY(toggleTo("Connect"));
        // Three times the quiet period of 50 ms set above, so a notification held back by it would
        // have appeared by now.
        QTest::qWait(150);
        QCOMPARE(desktop.shown.size(), before);
        desktop.withdraw();
        // The tray outlives this test but the bus does not, so the notifier that uses the bus is
        // dropped here.
        tray->setNotifierForTesting(nullptr);
    }

    void aDesktopWithoutATrayIsSaidOnce()
    {
        TrayService::setTrayAvailableForTesting(false);
        log.clear();
        // The icon is still requested from earlier tests; stopping first makes the next start a
        // new request that has to report the missing tray.
        QCoro::waitFor(bridge->stop());
        QVERIFY(!QCoro::waitFor(bridge->start()));
        QVERIFY(log.contains("⚠️ Tray: this desktop shows no tray icons; closing the window ends Lumivane"));
        tunnel.setStage("connected"); // the menu still follows
        QVERIFY(toggleTo("Disconnect"));
        tunnel.setStage("disconnected");
        QVERIFY(toggleTo("Connect"));
        TrayService::setTrayAvailableForTesting(true);
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
