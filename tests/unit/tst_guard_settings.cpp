// The guard settings on their way to the tunnel service: every start carries them, a change
// reaches a tunnel that is up or coming up at once (and no tunnel that is down), a change made
// while a start is on its way follows it, and a refusal is shown to the user.
#include "app/core/settings.h"
#include "app/shell/app_messenger.h"
#include "app/shell/message_bar.h"
#include "app/shell/user_settings.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/tunnel_service.h"
#include "app/vpn/wireguard_notifier.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"

#include <QCoroTask>
#include <QTest>

using namespace lumivane;
using lumivane::test::FakeTunnelService;
using lumivane::test::LogCapture;
using lumivane::test::TestHome;

namespace {

const QString kConfig = QStringLiteral("[Interface]\nAddress = 10.7.0.2/32\n\n[Peer]\nEndpoint = node.example:51820\n");

struct World
{
    TestHome home;
    uiengine::Messenger messenger;
    FakeTunnelService tunnel{&messenger};
    LogCapture log;

    World(const QString &killSwitch = QStringLiteral("auto"), bool allowLan = false)
    {
        setAppMessenger(&messenger);
        Settings values = Settings::defaults();
        values.killSwitch = killSwitch;
        values.allowLan = allowLan;
        setSettingsForTesting(values);
        MessageBar::instance()->dismiss();
        QCoro::waitFor(DocumentStore::instance().open());
    }
    ~World() { setAppMessenger(nullptr); }

    static QPair<QString, bool> guardOf(const test::ScriptedService::Request &request)
    {
        const QVariant allowLan = request.arguments.value("allowLan");
        if (allowLan.typeId() != QMetaType::Bool)
            return {QStringLiteral("allowLan is not a boolean"), false};
        return {request.arguments.value("killSwitch").toString(), allowLan.toBool()};
    }
};

} // namespace

class TestGuardSettings : public QObject
{
    Q_OBJECT

private slots:
    // The first start and its retry alike.
    void everyStartCarriesTheGuard_data()
    {
        QTest::addColumn<QString>("killSwitch");
        QTest::addColumn<bool>("allowLan");
        QTest::newRow("defaults") << "auto" << false;
        QTest::newRow("off, local network allowed") << "off" << true;
    }

    void everyStartCarriesTheGuard()
    {
        QFETCH(QString, killSwitch);
        QFETCH(bool, allowLan);
        World world(killSwitch, allowLan);
        world.tunnel.failNext("start", "wireguard-go exited");
        WireguardNotifier notifier;
        QCoro::waitFor(notifier.startVPN("node.example", "Berlin", kConfig));
        const auto starts = world.tunnel.requestsOf("start");
        QCOMPARE(starts.size(), 2);
        for (const auto &start : starts)
            QCOMPARE(World::guardOf(start), qMakePair(killSwitch, allowLan));
    }

    // Only a tunnel the user wants up has a guard to change; one that is down gets the settings
    // with its next start.
    void aChangeReachesATunnelThatIsWanted_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("killSwitch");
        QTest::addColumn<bool>("allowLan");
        QTest::newRow("connected, kill switch off") << "connected"
                                                    << "killSwitch" << true << "off" << false;
        QTest::newRow("connecting, local network on") << "connecting"
                                                      << "allowLan" << true << "auto" << true;
        QTest::newRow("recovering") << "noConnection"
                                    << "allowLan" << true << "auto" << true;
        QTest::newRow("disconnected") << "disconnected"
                                      << "killSwitch" << false << "" << false;
    }

    void aChangeReachesATunnelThatIsWanted()
    {
        QFETCH(QString, stage);
        QFETCH(QString, change);
        QFETCH(bool, sent);
        QFETCH(QString, killSwitch);
        QFETCH(bool, allowLan);
        World world;
        world.tunnel.setStage(stage);
        TunnelService::instance(); // follows the settings from its making on
        if (change == QLatin1String("killSwitch"))
            UserSettings::instance()->setKillSwitch(false);
        else
            UserSettings::instance()->setAllowLan(true);
        QVERIFY(world.tunnel.waitForRequests(1));
        if (sent) {
            QTRY_COMPARE(world.tunnel.requestsOf("setGuard").size(), 1);
            QCOMPARE(World::guardOf(world.tunnel.requestsOf("setGuard").first()), qMakePair(killSwitch, allowLan));
            QTRY_VERIFY(world.log.contains(QStringLiteral("🔵 Guard settings applied: kill switch %1, local network %2")
                                               .arg(killSwitch, allowLan ? "allowed" : "blocked")));
        } else {
            QTest::qWait(50);
            QCOMPARE(world.tunnel.methods(), QStringList{"stage"});
        }
    }

    // The start carries what held when it was sent; what changed meanwhile goes right after it.
    void aChangeDuringAStartFollowsIt()
    {
        World world;
        world.tunnel.setStage("disconnected"); // the daemon has not taken the start yet
        world.tunnel.succeedNext("start", {}, 200);
        QCoro::Task<TunnelOutcome> start = TunnelService::instance()->start("node.example", kConfig, "id");
        QVERIFY(world.tunnel.waitForRequests(1));
        UserSettings::instance()->setAllowLan(true);
        QVERIFY(QCoro::waitFor(std::move(start)).ok);
        QCOMPARE(world.tunnel.methods(), (QStringList{"start", "setGuard"}));
        QCOMPARE(World::guardOf(world.tunnel.requestsOf("start").first()), qMakePair(QStringLiteral("auto"), false));
        QCOMPARE(World::guardOf(world.tunnel.requestsOf("setGuard").first()), qMakePair(QStringLiteral("auto"), true));
    }

    // The switch keeps the user's choice; the message says the connection did not take it.
    void aRefusedChangeIsShown()
    {
        World world;
        world.tunnel.setStage("connected");
        world.tunnel.failNext("setGuard", "unknown operation \"setGuard\"");
        TunnelService::instance();
        UserSettings::instance()->setKillSwitch(false);
        QTRY_VERIFY(MessageBar::instance()->isShown());
        QCOMPARE(MessageBar::instance()->text(),
                 QStringLiteral("The connection kept its earlier protection settings: unknown operation \"setGuard\""));
        QCOMPARE(MessageBar::instance()->tone(), MessageBar::Tone::Error);
        QVERIFY(world.log.contains("❌ Guard settings not applied: unknown operation \"setGuard\""));
        QVERIFY(!UserSettings::instance()->killSwitch());
    }

    // A settings file that does not parse is the user's to fix: it is not replaced, the choice
    // holds for this run, and the user is told.
    void aFileThatCannotBeKeptIsLeftAloneAndSaid()
    {
        World world;
        const QByteArray broken = "{\"nodeApiToken\": \"t-1\",";
        test::writeFile(userSettingsFilePath(), broken);
        UserSettings::instance()->setShowTrayIcon(true);
        QVERIFY(settings().showTrayIcon);
        QCOMPARE(test::readFile(userSettingsFilePath()), broken);
        QVERIFY(MessageBar::instance()->isShown());
        QVERIFY2(MessageBar::instance()->text().startsWith("This choice holds until Lumivane closes: " + userSettingsFilePath() +
                                                           " is not a JSON object"),
                 qPrintable(MessageBar::instance()->text()));
    }
};

QTEST_MAIN(TestGuardSettings)
#include "tst_guard_settings.moc"
