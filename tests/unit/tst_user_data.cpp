// The signed-in user's record, sign-out back to a guest session, and account deletion.
#include "app/core/settings.h"
#include "app/platform/device_info.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/storage/preferences_store.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_http_server.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace lumivane;
using lumivane::test::LogCapture;
using lumivane::test::RecordedRequest;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;
using namespace lumivane::test;

namespace {

// Records what the deletion shows, in order.
struct DialogRecorder
{
    QStringList shown;
    // The callbacks capture this recorder by pointer, so it must outlive the deletion that uses
    // them. `screen` is the object whose lifetime stands for that of the home screen.
    MainProvider::AccountDeletionDialogs dialogs(QObject *screen)
    {
        MainProvider::AccountDeletionDialogs d;
        d.screen = screen;
        d.openProgress = [this] { shown << "progress"; };
        d.closeProgress = [this] { shown << "close progress"; };
        d.showError = [this](const QString &message) { shown << "error: " + message; };
        d.accountDeleted = [this] { shown << "deleted"; };
        return d;
    }
};

// Runs the event loop until the shared store is available, so tests can use it in plain
// expressions. The caller does not own the pointer.
PreferencesStore *store()
{
    return QCoro::waitFor(PreferencesStore::instance());
}

void storeString(const QString &key, const QString &value)
{
    // Waits for the write to finish, so the value is there before the code under test reads it.
    QCoro::waitFor(store()->setString(key, value));
}

QStringList sortedKeys()
{
    QStringList keys = store()->keys();
    // Sorted so that comparisons do not depend on the order in which the store returns its keys.
    keys.sort();
    return keys;
}

} // namespace

// The provider is the application's own and is shared by all tests here, so its user record
// carries over from one test to the next. The home, server and navigator are made anew around each
// test, and a test that needs a particular record fetches it first.
class TestUserData : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<TestHttpServer> server;
    // Owned by this class through init() and cleanup(); setNavigator() is handed the bare pointer.
    RecordingNavigator *nav = nullptr;
    // Registered once by address, so init() assigns a new value to it and does not replace the
    // object.
    FakeDeviceInfo device;
    MainProvider *main = nullptr;

private slots:
    void initTestCase()
    {
        // The fake is in place before the provider is asked for, so a provider made at that point
        // already meets it.
        setDeviceInfoForTesting(&device);
        main = AppScope::instance().mainProvider();
    }

    void init()
    {
        home = std::make_unique<TestHome>();
        server = std::make_unique<TestHttpServer>();
        QVERIFY(server->listen(QHostAddress("127.0.0.1")));
        Settings settings = Settings::defaults();
        // The server has to be listening before its address goes into the settings. Each test gets
        // a new server, so the settings are written anew each time too.
        settings.backendBaseUrl = server->baseUrl();
        settings.guestEmail = "guest@lumivane.test";
        settings.sharedClientPassword = "shared-client-pw";
        setSettingsForTesting(settings);
        nav = new RecordingNavigator;
        setNavigator(nav);
        // Restores the machine identifier that a test may have taken away.
        device = FakeDeviceInfo();
    }

    void cleanup()
    {
        // The navigator is unregistered before it is deleted, so the application never holds a
        // dangling pointer.
        setNavigator(nullptr);
        delete nav;
        server.reset();
        home.reset();
    }

    // ---- the user's record ----

    void userRecordIsFetchedWithTheToken()
    {
        storeString("token", "user-token");
        server->route(
            "GET", "/api/user",
            ScriptedResponse::json(
                200, j("{'status': true, 'user': {'name': 'Ann', 'email': 'a@b.test', 'role': 'free', 'extra': [1]}}")));
        QSignalSpy changes(main, &MainProvider::changed);
        LogCapture log;

        QCoro::waitFor(main->pleaseGetUser());

        // value(0) yields an empty record if no request came in, so the comparisons below fail
        // with a readable message where an index would abort.
        const RecordedRequest request = server->requests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(headersNamed(request, {"Content-Type", "Accept", "Authorization"}),
                 (Headers{{"Content-Type", "application/json"},
                          {"Accept", "application/json"},
                          {"Authorization", "Bearer user-token"}}));
        // The whole "user" object is kept, including "extra", a field with a nested list.
        QVERIFY(main->userData() ==
                Json::parse(j("{'name': 'Ann', 'email': 'a@b.test', 'role': 'free', 'extra': [1]}").toStdString()));
        // One fetch announces two changes. The failure test expects the same number, so listeners
        // cannot tell success from failure by counting.
        QCOMPARE(changes.size(), 2);
        QCOMPARE(log.lines(), QStringList());
    }

    void userRecordFailuresKeepThePreviousRecord_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("line");
        QTest::newRow("status false") << 200 << j("{'status': false, 'user': {'name': 'X'}}") << "Failed to fetch user data";
        // The text 'true' is not accepted: "status" must be the JSON value true.
        QTest::newRow("status as text") << 200 << j("{'status': 'true', 'user': {'name': 'X'}}") << "Failed to fetch user data";
        QTest::newRow("refused") << 401 << j("{'message': 'Unauthenticated.'}") << "Server error: 401";
        // An unparsable body and a "user" of the wrong type get messages of their own, while a
        // well-formed answer without success gets the general one.
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "Error fetching user data: the answer is not a JSON object";
        QTest::newRow("user not an object") << 200 << j("{'status': true, 'user': 'X'}")
                                            << "Error fetching user data: \"user\" is not an object";
    }

    void userRecordFailuresKeepThePreviousRecord()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, line);
        storeString("token", "t");
        // A successful fetch puts a known record in place. The route is then replaced, so the
        // second fetch meets the failure of the row.
        server->route("GET", "/api/user", ScriptedResponse::json(200, j("{'status': true, 'user': {'name': 'Before'}}")));
        QCoro::waitFor(main->pleaseGetUser());
        server->route("GET", "/api/user", ScriptedResponse::json(status, body));
        QSignalSpy changes(main, &MainProvider::changed);
        // Created after the first fetch, so exactly one line is expected: the one for the failure.
        LogCapture log;

        QCoro::waitFor(main->pleaseGetUser());

        QVERIFY(main->userData() == Json::parse(j("{'name': 'Before'}").toStdString()));
        QCOMPARE(log.lines(), QStringList{line});
        QCOMPARE(changes.size(), 2);
    }

    void userRecordTransportFailure()
    {
        ScriptedResponse dropped;
        // The server drops the connection without sending a status. The rest of the message comes
        // from the network layer, so the test checks just the prefix.
        dropped.closeWithoutAnswer = true;
        server->route("GET", "/api/user", dropped);
        LogCapture log;
        QCoro::waitFor(main->pleaseGetUser());
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines().first().startsWith("Error fetching user data: "), qPrintable(log.lines().first()));
    }

    void deviceIdIsReadAndAnnounced()
    {
        QSignalSpy changes(main, &MainProvider::changed);
        LogCapture log;
        QCoro::waitFor(main->getDeviceID());
        // With the identifier gone, the second call fails. It is still announced, which makes one
        // change per call, and it alone leaves a log line.
        device.identifier.reset();
        QCoro::waitFor(main->getDeviceID());
        QCOMPARE(changes.size(), 2);
        QCOMPARE(log.lines(), QStringList{"Error getting device info: no machine identifier here"});
    }

    // ---- sign-out ----

    void signOutLeavesOnlyTheGuestIdentity()
    {
        // Fills the store with account data, including keys that sign-out writes anew, so that a
        // value left over would show up as "from the account".
        for (const char *key :
             {"token", "email", "name", "pass", "logged", "servers", "selectedServerIndex", "selectedSubServerIndex"})
            storeString(key, "from the account");
        // A boolean and a list as well: sign-out has to remove entries of other types, not just
        // strings.
        QCoro::waitFor(store()->setBool("user_consent", true));
        QCoro::waitFor(store()->setStringList("connection_history", {"{}"}));
        QCoro::waitFor(DocumentStore::instance().open());
        // This goes into the document store, which is separate from the preferences and must
        // survive the sign-out.
        QCoro::waitFor(DocumentStore::instance().write("last_wg_server", "Berlin"));
        LogCapture log;

        QVERIFY(QCoro::waitFor(main->signOut()));

        QCOMPARE(sortedKeys(), (QStringList{"email", "name", "pass", "social"}));
        // Email and password come from the settings made in init(). The account's values under the
        // same keys are overwritten, not merely deleted.
        QCOMPARE(store()->getString("email"), std::optional<QString>("guest@lumivane.test"));
        QCOMPARE(store()->getString("name"), std::optional<QString>("4f1c0ffee"));
        QCOMPARE(store()->getString("pass"), std::optional<QString>("shared-client-pw"));
        // Stored as the text "true", not as a boolean.
        QCOMPARE(store()->getString("social"), std::optional<QString>("true"));
        QVERIFY(DocumentStore::instance().read("last_wg_server") == std::optional<Json>("Berlin"));
        // The failed Google sign-out is logged but does not stop the rest: signOut() still returns
        // true.
        QCOMPARE(log.lines(), QStringList{"Error signing out from Google: Google sign-in is not available on this platform"});
        // A single move that replaces all screens, so there is no way back into the signed-in
        // part.
        QCOMPARE(nav->moves, QStringList{"replaceAll Loginpage"});
        // Signing out is purely local; the backend is not told.
        QCOMPARE(server->requests().size(), 0);
    }

    // ---- account deletion ----

    void deletion_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QStringList>("shown");
        const QStringList success{"progress", "close progress", "deleted"};
        // Status 204 counts as success without a body, so the body must not be parsed before the
        // status is judged.
        QTest::newRow("204, empty body") << 204 << QByteArray() << true << success;
        QTest::newRow("200") << 200 << j("{'status': true}") << true << success;
        QTest::newRow("401 without message")
            << 401 << j("{'error': 'x'}") << false
            << QStringList{"progress", "close progress", "error: An error occurred while deleting your account"};
        // A null message is treated like a missing one and falls back to the general text.
        QTest::newRow("null message") << 422 << j("{'message': null}") << false
                                      << QStringList{"progress", "close progress",
                                                     "error: An error occurred while deleting your account"};
        QTest::newRow("backend message") << 403 << j("{'message': 'Subscription still active'}") << false
                                         << QStringList{"progress", "close progress", "error: Subscription still active"};
        // Only 200 and 204 count as success in this table. With 201 the account is taken as not
        // deleted, and the backend's message is shown as an error.
        QTest::newRow("201 is no success") << 201 << j("{'message': 'Queued'}") << false
                                           << QStringList{"progress", "close progress", "error: Queued"};
        // If the error body is not JSON, the progress closes and no error dialog follows.
        QTest::newRow("not JSON") << 500 << QByteArray("<html>") << false << QStringList{"progress", "close progress"};
    }

    void deletion()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, deleted);
        QFETCH(QStringList, shown);
        storeString("token", "del-token");
        storeString("email", "a@b.test");
        storeString("name", "ann");
        storeString("pass", "pw");
        server->route("DELETE", "/api/user/delete", ScriptedResponse::json(status, body));
        // Stays alive to the end of the test, so that the dialogs may appear; a later test deletes
        // it midway.
        QObject homeScreen;
        DialogRecorder recorder;
        LogCapture log;

        QCOMPARE(QCoro::waitFor(main->_processAccountDeletion(recorder.dialogs(&homeScreen))), deleted);

        const RecordedRequest request = server->requests().value(0);
        QCOMPARE(request.method, QByteArray("DELETE"));
        QCOMPARE(request.path(), QByteArray("/api/user/delete"));
        QCOMPARE(headersNamed(request, {"Content-Type", "Accept", "Authorization"}),
                 (Headers{{"Authorization", "Bearer del-token"},
                          {"Accept", "application/json"},
                          {"Content-Type", "application/json"}}));
        QVERIFY(request.body.isEmpty());
        QCOMPARE(recorder.shown, shown);
        QCOMPARE(log.lines().value(0), QString("Delete account response: %1").arg(status));
        // Success removes the token alone; the other three entries stay. After a failure the token
        // is kept as well, so the user remains signed in.
        const QStringList kept = deleted ? QStringList{"email", "name", "pass"} : QStringList{"email", "name", "pass", "token"};
        QCOMPARE(sortedKeys(), kept);
        // The token is a credential and must not turn up in any log line, whatever the outcome.
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains("del-token"), qPrintable(line));
    }

    void deletionWithoutTokenSendsNothing_data()
    {
        QTest::addColumn<bool>("emptyToken");
        QTest::newRow("absent") << false;
        QTest::newRow("empty") << true;
    }

    void deletionWithoutTokenSendsNothing()
    {
        QFETCH(bool, emptyToken);
        // In the other row nothing is stored, since the test's new home starts without a token.
        // Both cases must behave alike.
        if (emptyToken)
            storeString("token", "");
        DialogRecorder recorder;
        QObject homeScreen;
        LogCapture log;

        QVERIFY(!QCoro::waitFor(main->_processAccountDeletion(recorder.dialogs(&homeScreen))));

        QCOMPARE(log.lines(), QStringList{"Authentication token not found"});
        // The progress is opened before the token is looked up, so it has to be closed again
        // before the error appears.
        QCOMPARE(recorder.shown, (QStringList{"progress", "close progress", "error: Authentication token not found"}));
        // The token is checked before anything is sent, so no request with an empty "Bearer" goes
        // out.
        QCOMPARE(server->requests().size(), 0);
    }

    void deletionTransportFailureChangesNothing()
    {
        storeString("token", "t");
        ScriptedResponse dropped;
        dropped.closeWithoutAnswer = true;
        server->route("DELETE", "/api/user/delete", dropped);
        DialogRecorder recorder;
        QObject homeScreen;

        QVERIFY(!QCoro::waitFor(main->_processAccountDeletion(recorder.dialogs(&homeScreen))));

        QCOMPARE(recorder.shown, QStringList{"progress"}); // the progress stays until tapped away
        // The server may not have acted on the request, so the token has to stay; without it the
        // user could not try again.
        QCOMPARE(store()->getString("token"), std::optional<QString>("t"));
    }

    void deletionOutlivesAClosedHomeScreen()
    {
        storeString("token", "t");
        ScriptedResponse slow = ScriptedResponse::json(204, {});
        // The delay leaves time to delete the screen while the answer is still outstanding.
        slow.delayMs = 150;
        server->route("DELETE", "/api/user/delete", slow);
        DialogRecorder recorder;
        auto *homeScreen = new QObject;

        // The call is started but not awaited, so the test can act while the deletion is in
        // progress.
        auto running = main->_processAccountDeletion(recorder.dialogs(homeScreen));
        // Waits until the request has reached the server. Deleting the screen earlier would test a
        // different moment.
        QTRY_COMPARE(server->requests().size(), 1);
        delete homeScreen;

        // The deletion still completes and reports success, although its screen is gone.
        QVERIFY(QCoro::waitFor(std::move(running)));
        // Not even "close progress" is recorded: once the screen is gone, none of the dialog
        // callbacks may run.
        QCOMPARE(recorder.shown, QStringList{"progress"});
        // The token is removed all the same, as that step belongs to the account and not to the
        // screen.
        QCOMPARE(store()->getString("token"), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestUserData)
#include "tst_user_data.moc"
