// The connection-status mirror and the IKEv2 path: settings, the stage mapping, the debounced
// reconnect, the channel's arguments, the connect time and the connection history.
#include "app/shell/app_messenger.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"
#include "app/vpn/vpn_provider.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace lumivane;
using lumivane::test::FakeTunnelService;
using lumivane::test::LogCapture;
using lumivane::test::ScriptedService;
using lumivane::test::TestHome;

namespace {

// This value is both stored as ikev2_password and expected back in the Password argument. It is
// distinctive enough that a plain substring search of the log lines can tell whether it leaked.
const QString kPassword = QStringLiteral("pa55-w0rd-not-for-logs");

// One test's surroundings. The order of the members matters: the fake services are built with a
// pointer to messenger, so they are declared after it and destroyed before it. Tests declare their
// World before the provider, so the provider goes first.
struct World
{
    TestHome home;
    uiengine::Messenger messenger;
    std::unique_ptr<FakeTunnelService> tunnel = std::make_unique<FakeTunnelService>(&messenger);
    // The native IKEv2 service, which no host offers; tests that want it answered keep this one.
    std::unique_ptr<ScriptedService> ikev2 =
        std::make_unique<ScriptedService>(&messenger, QString::fromLatin1(IKEv2Engine::kChannel));
    LogCapture log;
    // Borrowed from PreferencesStore::instance(), not owned; it is null until the constructor body
    // has waited for the store.
    PreferencesStore *preferences = nullptr;

    World()
    {
        // The messenger has to be in place before a test constructs a VpnProvider, because the
        // provider starts its initialisation by itself and sends its first channel calls from
        // there.
        setAppMessenger(&messenger);
        preferences = QCoro::waitFor(PreferencesStore::instance());
    }
    // Runs before the members are destroyed, so the application-wide pointer is cleared while the
    // messenger it pointed to still exists.
    ~World() { setAppMessenger(nullptr); }

    // The setters block until the write has finished. A provider constructed on the next line
    // therefore already finds the value.
    void setText(const QString &key, const QString &value) { QCoro::waitFor(preferences->setString(key, value)); }
    void setBool(const QString &key, bool value) { QCoro::waitFor(preferences->setBool(key, value)); }
    // Stores the four values an IKEv2 connect is made from. With them in place the default
    // settings allow a reconnect, so tests that expect no reconnect must switch it off or leave
    // this out.
    void storeIkev2Server()
    {
        setText("last_server_address", "ike.example");
        setText("last_server_name", "Paris");
        setText("ikev2_username", "bob");
        setText("ikev2_password", kPassword);
    }
    // A folder in the file's place: every later write of the preferences store fails.
    void breakPreferencesFile()
    {
        // The remove is verified, so the file must already exist: at least one setting has to be
        // written before this is called. A failing QVERIFY marks the test as failed but returns
        // only from this helper.
        const QString file = storageDirectory() + "/preferences.json";
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkdir(file));
    }
    // Initialisation starts with the provider's construction and hands out no task to wait for, so
    // its log line serves as the signal. The count must match exactly and covers whole lines, so
    // call this before clearing the log.
    void waitUntilInitialized(int runs = 1)
    {
        QTRY_COMPARE(log.lines().count("Initializing VPN provider..."), runs);
        QTest::qWait(20); // its stage query
    }
    // Searches inside the lines, unlike comparisons of log.lines(), which need whole lines. That
    // makes it fit for showing that a text appears nowhere.
    bool logMentions(const QString &text) const
    {
        for (const QString &line : log.lines())
            if (line.contains(text))
                return true;
        return false;
    }
};

// Joins the text without JSON escaping, so a quote in the server name comes out as a bare quote.
// The provider is expected to build its entries in exactly this way, with this key order and no
// spaces.
QString historyEntry(const QString &server, const QString &timestamp)
{
    return "{\"server\":\"" + server + "\",\"timestamp\":\"" + timestamp + "\"}";
}

} // namespace

// Most tests follow one order: fill the stores and script the services, construct the provider,
// wait for its initialisation, then act. Anything scripted for "stage" before construction may be
// used up by the initialisation's own query.
class TestVpnProvider : public QObject
{
    Q_OBJECT

private slots:
    void initialisationLoadsSettingsAndAsksForTheStage()
    {
        World world;
        world.storeIkev2Server();
        world.setBool("auto_reconnect", false);
        // Set before the provider exists, so that the stage query at the end of the initialisation
        // already gets this answer.
        world.tunnel->setStage("connected");
        VpnProvider provider;
        world.waitUntilInitialized();
        // An exact list: the interface is initialised first, the stage is asked for once after it,
        // and nothing else is sent.
        QCOMPARE(world.tunnel->methods(), (QStringList{"initialize", "stage"}));
        QCOMPARE(world.tunnel->requests().first().arguments.value("name").toString(), QStringLiteral("wg0"));
        QCOMPARE(provider.serverAddress(), QStringLiteral("ike.example"));
        QCOMPARE(provider.serverName(), QStringLiteral("Paris"));
        QCOMPARE(provider.ikev2Username(), QStringLiteral("bob"));
        QCOMPARE(provider.autoReconnect(), false);
        // Nothing was stored under kill_switch_enabled, so this is the default.
        QCOMPARE(provider.killSwitch(), false);
        // The status follows from the answer to the stage query, which arrives later than the
        // settings; hence the retrying comparison.
        QTRY_COMPARE(provider.status(), ConnectionStatus::connected);
        QCOMPARE(world.log.lines(), QStringList{"Initializing VPN provider..."});

        // Every initializeVpn loads the settings again.
        world.setBool("auto_reconnect", true);
        QCoro::waitFor(provider.initializeVpn());
        QCOMPARE(provider.autoReconnect(), true);
    }

    // Loading a kill switch that is on must leave the stored value on as well, and must not keep
    // the initialisation from reaching its stage query.
    void aStoredKillSwitchIsStoredAgain()
    {
        World world;
        world.setBool("kill_switch_enabled", true);
        VpnProvider provider;
        world.waitUntilInitialized();
        QCOMPARE(provider.killSwitch(), true);
        QCOMPARE(world.preferences->getBool("kill_switch_enabled"), std::optional<bool>(true));
        QVERIFY(world.tunnel->requestsOf("stage").size() >= 1);
    }

    // Settings are read one after the other, and the first one of the wrong kind ends the reading.
    // Values read before it are kept, those after it stay at their defaults, and the
    // initialisation itself goes on.
    void aSettingOfTheWrongKindStopsTheLoading()
    {
        World world;
        world.setBool("auto_reconnect", false);
        world.setText("last_server_address", "ike.example");
        world.setBool("last_server_name", true);
        world.setText("ikev2_username", "bob");
        VpnProvider provider;
        world.waitUntilInitialized();
        // The order of the lines shows that the settings are loaded before the initialisation is
        // announced.
        QCOMPARE(world.log.lines(), (QStringList{"Failed to load settings: \"last_server_name\" holds a boolean, not a text",
                                                 "Initializing VPN provider..."}));
        QCOMPARE(provider.autoReconnect(), false); // read before the failure
        QCOMPARE(provider.serverAddress(), QStringLiteral("ike.example"));
        QCOMPARE(provider.ikev2Username(), QString()); // after it: unchanged
    }

    // A stage with a known name announces a change once, even if the status stays the same:
    // "connected" then "preparing" gives 2. An unknown name or a failed query announces nothing:
    // "connected" then "sideways" gives 1.
    void stageMapping_data()
    {
        QTest::addColumn<QStringList>("stages"); // answered in turn; "!" fails the query
        QTest::addColumn<ConnectionStatus>("expected");
        QTest::addColumn<int>("announcements");
        QTest::newRow("connected") << QStringList{"connected"} << ConnectionStatus::connected << 1;
        QTest::newRow("connecting") << QStringList{"connecting"} << ConnectionStatus::connecting << 1;
        QTest::newRow("disconnecting") << QStringList{"disconnecting"} << ConnectionStatus::disconnecting << 1;
        // The provider is already disconnected after its initialisation, so this row and the next
        // go through connected first; otherwise the final status would prove nothing.
        QTest::newRow("disconnected") << QStringList{"connected", "disconnected"} << ConnectionStatus::disconnected << 2;
        QTest::newRow("noConnection") << QStringList{"connected", "noConnection"} << ConnectionStatus::disconnected << 2;
        QTest::newRow("preparing leaves it") << QStringList{"connected", "preparing"} << ConnectionStatus::connected << 2;
        QTest::newRow("denied leaves it") << QStringList{"connecting", "denied"} << ConnectionStatus::connecting << 2;
        QTest::newRow("unknown name leaves it") << QStringList{"connected", "sideways"} << ConnectionStatus::connected << 1;
        QTest::newRow("failed query leaves it") << QStringList{"connected", "!"} << ConnectionStatus::connected << 1;
    }

    void stageMapping()
    {
        QFETCH(QStringList, stages);
        QFETCH(ConnectionStatus, expected);
        QFETCH(int, announcements);
        World world;
        VpnProvider provider;
        world.waitUntilInitialized();
        // Created only after the initialisation, so that changes announced by its own stage query
        // are not counted.
        QSignalSpy changed(&provider, &VpnProvider::changed);
        for (const QString &stage : stages) {
            if (stage == QLatin1String("!"))
                world.tunnel->failNext("stage", "daemon gone");
            else
                world.tunnel->succeedNext("stage", stage);
            // Each answer is scripted right before its query and the query is waited for, so the
            // answers are applied strictly in the order of the row.
            QCoro::waitFor(provider.getStageFromVPN());
        }
        QCOMPARE(provider.status(), expected);
        QCOMPARE(changed.count(), announcements);
    }

    void aStageQueryThatIsNeverAnsweredEnds()
    {
        World world;
        VpnProvider provider;
        world.waitUntilInitialized();
        world.tunnel->succeedNext("stage", "connected");
        QCoro::waitFor(provider.getStageFromVPN());
        // The query is received but gets no answer. Without a time limit in the provider, the
        // waitFor below would keep its event loop running for good.
        world.tunnel->holdNext("stage");
        QSignalSpy changed(&provider, &VpnProvider::changed);
        QCoro::waitFor(provider.getStageFromVPN()); // returns after the time limit
        // Connected was set beforehand, so a timeout treated as a lost connection would show up
        // here.
        QCOMPARE(provider.status(), ConnectionStatus::connected);
        QCOMPARE(changed.count(), 0);
    }

    // A reconnect needs a stored address and at least one of the two settings. Auto-reconnect
    // counts as on when it is not stored, which is why the second row reconnects; the last row
    // shows that the kill switch alone is enough.
    void noConnectionReconnectsOneSecondLaterWhenAllowed_data()
    {
        QTest::addColumn<bool>("addressStored");
        QTest::addColumn<QVariant>("autoReconnect"); // invalid: not stored
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("reconnects");
        QTest::newRow("empty store") << false << QVariant() << false << false;
        QTest::newRow("address, defaults") << true << QVariant() << false << true;
        QTest::newRow("auto-reconnect off") << true << QVariant(false) << false << false;
        QTest::newRow("kill switch allows it") << true << QVariant(false) << true << true;
    }

    void noConnectionReconnectsOneSecondLaterWhenAllowed()
    {
        QFETCH(bool, addressStored);
        QFETCH(QVariant, autoReconnect);
        QFETCH(bool, killSwitch);
        QFETCH(bool, reconnects);
        World world;
        if (addressStored)
            world.storeIkev2Server();
        if (autoReconnect.isValid())
            world.setBool("auto_reconnect", autoReconnect.toBool());
        if (killSwitch)
            world.setBool("kill_switch_enabled", true);
        // Answers for the two calls a reconnect makes. In the rows that do not reconnect they
        // simply stay unused.
        world.ikev2->succeedNext("disconnect");
        world.ikev2->succeedNext("connect");
        VpnProvider provider;
        world.waitUntilInitialized();
        // Drops the initialisation's line, so that the comparisons below see only what the
        // reconnect logs.
        world.log.clear();

        world.tunnel->succeedNext("stage", "connected");
        QCoro::waitFor(provider.getStageFromVPN());
        world.tunnel->succeedNext("stage", "noConnection");
        QCoro::waitFor(provider.getStageFromVPN());
        // Read from the same service that stamps its requests, so the difference to receivedAtMs
        // below is a plain duration.
        const qint64 reportedAt = world.ikev2->elapsedMs();
        QCOMPARE(provider.status(), ConnectionStatus::disconnected);
        QCOMPARE(provider.reconnectPending(), reconnects);
        if (!reconnects) {
            // Longer than the one-second delay, so a reconnect that was wrongly scheduled would
            // have reached the service by now.
            QTest::qWait(1300);
            QVERIFY(world.ikev2->requests().isEmpty());
            QVERIFY(world.log.lines().isEmpty());
            return;
        }
        QTRY_COMPARE(world.ikev2->methods(), (QStringList{"disconnect", "connect"}));
        const qint64 waited = world.ikev2->requests().first().receivedAtMs - reportedAt;
        // The lower bound is the delay itself; the upper one leaves two seconds of slack for a
        // busy machine.
        QVERIFY2(waited >= 1000 && waited < 3000, qPrintable(QString::number(waited)));

        const QVariantMap arguments = world.ikev2->requests().last().arguments;
        // The channel takes text throughout, so KillSwitch is the word "true" and not a boolean.
        // It is the same in both rows that reconnect, whether or not kill_switch_enabled is
        // stored.
        const QVariantMap expected{{"Type", "IKEv2"},       {"Server", "ike.example"}, {"Username", "bob"},
                                   {"Password", kPassword}, {"Name", "Lumivane VPN"},  {"KillSwitch", "true"}};
        QCOMPARE(arguments, expected);
        // The reconnect is started by a timer and nobody holds its task. The stored connect time
        // marks its end, so the log is compared only after it has appeared.
        QTRY_VERIFY(world.preferences->getString("connectTime").has_value());
        QCOMPARE(world.log.lines(), (QStringList{"Attempting to reconnect after error...", "Connecting to ikev2: ike.example",
                                                 "Connecting to IKEv2 VPN: ike.example"}));
        QCOMPARE(provider.serverName(), QStringLiteral("Paris"));
        QCOMPARE(provider.status(), ConnectionStatus::connecting); // until the next stage report
    }

    // Polling every 500 ms keeps putting the reconnect off; it runs 1 s after the last report.
    void repeatedNoConnectionPutsTheReconnectOff()
    {
        World world;
        world.storeIkev2Server();
        // The initialisation's own query gets this answer too, so a reconnect is already pending
        // before the first poll, which comes about half a second later and puts it off.
        world.tunnel->setStage("noConnection");
        VpnProvider provider;
        world.waitUntilInitialized();

        QTimer poll;
        poll.setTimerType(Qt::PreciseTimer);
        int polls = 0;
        qint64 lastPollAt = 0;
        // Naming the provider as context object ends the connection with it, so the lambda cannot
        // call a provider that is gone.
        QObject::connect(&poll, &QTimer::timeout, &provider, [&] {
            provider.getStageFromVPN(); // not waited for, as the polling does
            // Noted as the query goes out, which is no later than its answer. The wait measured
            // from here therefore contains the whole second.
            lastPollAt = world.ikev2->elapsedMs();
            if (++polls == 20)
                poll.stop();
        });
        poll.start(500);
        // Twenty polls at 500 ms take about 10 s, so the limit must lie above the default 5 s of
        // QTRY_VERIFY.
        QTRY_VERIFY_WITH_TIMEOUT(polls == 20, 15000);
        // Ten seconds have passed without a request: the gaps of 500 ms never let the one-second
        // delay run out.
        QVERIFY2(world.ikev2->requests().isEmpty(), qPrintable(world.ikev2->methods().join(',')));
        QCOMPARE(provider.status(), ConnectionStatus::disconnected);

        QTRY_COMPARE_WITH_TIMEOUT(world.ikev2->methods(), (QStringList{"disconnect", "connect"}), 5000);
        QVERIFY(world.ikev2->requests().first().receivedAtMs - lastPollAt >= 1000);
    }

    void connectsWithoutANativeService()
    {
        World world;
        world.storeIkev2Server();
        world.ikev2.reset(); // as on a normal run: nobody answers the channel
        VpnProvider provider;
        world.waitUntilInitialized();
        world.log.clear();

        // The address and name given here replace the stored ones. The refusal yields false but
        // leaves the status at connecting, unlike a failing store, which ends in error.
        QCOMPARE(QCoro::waitFor(provider.connectTheIKEAV2("other.example", "Rome")), false);
        QCOMPARE(provider.status(), ConnectionStatus::connecting);
        QCOMPARE(provider.serverAddress(), QStringLiteral("other.example"));
        QCOMPARE(provider.serverName(), QStringLiteral("Rome"));
        QVERIFY(!provider.reconnectPending()); // a refused call is not an error to reconnect from
        QVERIFY(!world.preferences->getString("connectTime").has_value());
        QCOMPARE(provider.engine().lastFailure(), QStringLiteral("Connection failed: no handler for ccom.app.lumivane.vpn/vpn"));

        // The refused connect stored no time, so one is put there by hand; otherwise the check for
        // its removal would pass without any removal.
        world.setText("connectTime", LocalTimestamp::now().toText());
        QCOMPARE(QCoro::waitFor(provider.pleasedisconnectIKEAV2()), false);
        QCOMPARE(provider.status(), ConnectionStatus::disconnecting);
        QVERIFY(!world.preferences->getString("connectTime").has_value()); // removed even so
        QCOMPARE(world.log.lines(), (QStringList{"Connecting to ikev2: other.example", "Connecting to IKEv2 VPN: other.example",
                                                 "Connection failed: no handler for ccom.app.lumivane.vpn/vpn",
                                                 "Disconnection failed: no handler for ccom.app.lumivane.vpn/vpn"}));
    }

    void thePasswordReachesNoLogLine()
    {
        World world;
        world.storeIkev2Server();
        // The service's own error text repeats the password, so it would reach the log through the
        // failure message even if the provider never logged its arguments.
        world.ikev2->failNext("connect", "server refused user bob with password " + kPassword);
        VpnProvider provider;
        world.waitUntilInitialized();
        QCOMPARE(QCoro::waitFor(provider.connectTheIKEAV2("ike.example", "Paris")), false);
        // Shows that the password really was sent; its absence from the log would mean little if
        // the connect had gone out without it.
        QCOMPARE(world.ikev2->requests().last().arguments.value("Password").toString(), kPassword);
        QVERIFY(world.logMentions("Connection failed: server refused user bob with password [redacted]"));
        QVERIFY2(!world.logMentions(kPassword), qPrintable(world.log.lines().join('\n')));
        // The kept failure text has to be redacted as well, since it can be read and passed on
        // apart from the log.
        QVERIFY(!provider.engine().lastFailure().contains(kPassword));
    }

    void theHistoryKeepsTheTwentyNewestConnects()
    {
        World world;
        world.storeIkev2Server();
        VpnProvider provider;
        world.waitUntilInitialized();
        // One connect more than the history holds. Each must succeed, and the numbered addresses
        // make it visible which entry was dropped.
        for (int i = 1; i <= 21; ++i)
            QVERIFY(QCoro::waitFor(provider.connectTheIKEAV2(QStringLiteral("s%1.example").arg(i), "Node")));

        const QStringList history = world.preferences->get("connection_history")->toStringList();
        QCOMPARE(history.size(), 20);
        // Anchored at both ends, so extra keys, spaces or another key order fail the match. The
        // two groups take out the server and the timestamp.
        static const QRegularExpression form("^\\{\"server\":\"(s\\d+\\.example)\",\"timestamp\":\"([^\"]+)\"\\}$");
        for (int i = 0; i < 20; ++i) {
            const auto match = form.match(history[i]);
            QVERIFY2(match.hasMatch(), qPrintable(history[i]));
            // Oldest first: s1 was dropped by the 21st connect, so index 0 holds s2 and index 19
            // holds s21.
            QCOMPARE(match.captured(1), QStringLiteral("s%1.example").arg(i + 2));
            QVERIFY(LocalTimestamp::fromText(match.captured(2)).has_value());
        }
        const auto connectTime = world.preferences->getString("connectTime");
        QVERIFY(connectTime && LocalTimestamp::fromText(*connectTime));
    }

    void historyEntriesTakeTheirValuesAsTheyAre()
    {
        World world;
        VpnProvider provider;
        world.waitUntilInitialized();
        // The quote in the name must be stored as it is, without a backslash.
        QCoro::waitFor(provider.saveConnectionToHistory("a\"b", "2024-05-01 10:20:30.000"));
        QCOMPARE(world.preferences->get("connection_history")->toStringList(),
                 QStringList{historyEntry("a\"b", "2024-05-01 10:20:30.000")});
    }

    // The same broken file ends differently for each operation. Only the connect turns into an
    // error; the disconnect stays at disconnecting, and the other two leave the status alone.
    // Saving the history gives no result, so its true is just the initial value in the test.
    void storeFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("expectedLogStart");
        QTest::addColumn<bool>("expectedResult");
        QTest::addColumn<ConnectionStatus>("expectedStatus");
        QTest::newRow("connect") << "connect"
                                 << "Connection failed: " << false << ConnectionStatus::error;
        QTest::newRow("disconnect") << "disconnect"
                                    << "Disconnection failed: " << false << ConnectionStatus::disconnecting;
        QTest::newRow("kill switch") << "killSwitch"
                                     << "Failed to set kill switch: " << false << ConnectionStatus::disconnected;
        QTest::newRow("history") << "history"
                                 << "Failed to save connection history: " << true << ConnectionStatus::disconnected;
    }

    void storeFailures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, expectedLogStart);
        QFETCH(bool, expectedResult);
        QFETCH(ConnectionStatus, expectedStatus);
        World world;
        world.storeIkev2Server();
        // Held by pointer, so that the connect row can destroy it while a reconnect is pending.
        auto provider = std::make_unique<VpnProvider>();
        world.waitUntilInitialized();
        world.setText("connectTime", LocalTimestamp::now().toText()); // a removal of nothing writes nothing
        // Comes after everything that has to be written and after the initialisation, because from
        // here on no preference can be stored.
        world.breakPreferencesFile();
        world.log.clear();
        world.ikev2->clearRequests();

        bool result = true;
        if (operation == QLatin1String("connect"))
            result = QCoro::waitFor(provider->connectTheIKEAV2("ike.example", "Paris"));
        else if (operation == QLatin1String("disconnect"))
            result = QCoro::waitFor(provider->pleasedisconnectIKEAV2());
        else if (operation == QLatin1String("killSwitch"))
            result = QCoro::waitFor(provider->setKillSwitch());
        else
            QCoro::waitFor(provider->saveConnectionToHistory("ike.example", LocalTimestamp::now().toText()));

        QCOMPARE(result, expectedResult);
        QCOMPARE(provider->status(), expectedStatus);
        // The expected start is escaped and anchored, so it is matched literally at the beginning
        // of a line. Exactly one such line is allowed, and it must name the file that could not be
        // written.
        const QStringList failures =
            world.log.lines().filter(QRegularExpression("^" + QRegularExpression::escape(expectedLogStart)));
        QVERIFY2(failures.size() == 1 && failures.first().contains("preferences.json"), qPrintable(world.log.lines().join('\n')));
        if (operation == QLatin1String("disconnect"))
            QVERIFY(world.ikev2->requests().isEmpty()); // the failed removal ends it
        if (operation == QLatin1String("connect")) {
            // A failed connect is an error to reconnect from; a provider that is gone reconnects nothing.
            QVERIFY(provider->reconnectPending());
            world.ikev2->clearRequests();
            // Destroyed with the reconnect still pending; the wait below outlasts the one-second
            // delay, so a timer that survived its provider would send a request.
            provider.reset();
            QTest::qWait(1300);
            QVERIFY(world.ikev2->requests().isEmpty());
        }
    }
};

// Timers and QCoro::waitFor need an event loop but no windows, so a main function without a GUI
// application is enough.
QTEST_GUILESS_MAIN(TestVpnProvider)
#include "tst_vpn_provider.moc"
