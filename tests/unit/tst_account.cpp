// Account operations against a scripted backend: e-mail sign-in, sign-up, password reset, Apple
// and Google sign-in, the guest session and the device information they send.
#include "app/core/settings.h"
#include "app/platform/device_info.h"
#include "app/platform/sign_in_services.h"
#include "app/provider/auth_provider.h"
#include "app/provider/google_provider.h"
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
#include <QTemporaryDir>
#include <QTest>

// Lets QVariant carry the credential, which is how addColumn and QFETCH pass it from
// appleLogin_data() to appleLogin(). The macro must stand outside any namespace.
Q_DECLARE_METATYPE(lumivane::AppleIdCredential)

using namespace lumivane;
using lumivane::test::LogCapture;
using lumivane::test::RecordedRequest;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;
using namespace lumivane::test;

namespace {

// Plays the Google sign-in service and notes each call by name, in order, so a test can check
// which steps ran. Tests set the fields before moving the object into a GoogleProvider and keep a
// plain pointer to read `calls`; that pointer is good only while the provider lives.
class FakeGoogleSignIn : public GoogleSignInService
{
public:
    QStringList calls;
    // When set, signIn() yields no account, as when the user closes the dialog.
    bool cancel = false;
    // Reset it to have authentication() deliver an ID token but no access token.
    std::optional<QString> accessToken = QStringLiteral("google-access");

    QCoro::Task<std::optional<GoogleSignInAccount>> signIn() override
    {
        calls << "signIn";
        if (cancel)
            co_return std::nullopt;
        co_return GoogleSignInAccount{QStringLiteral("1"), QStringLiteral("g@example.test")};
    }
    QCoro::Task<GoogleAuthentication> authentication(const GoogleSignInAccount &) override
    {
        calls << "authentication";
        co_return GoogleAuthentication{accessToken, QStringLiteral("google-id-token")};
    }
    QCoro::Task<void> signOut() override
    {
        calls << "signOut";
        co_return;
    }
    QCoro::Task<void> disconnect() override
    {
        calls << "disconnect";
        co_return;
    }
};

// Plays the Apple service: hands back the credential the test prepared and remembers which scopes
// were asked for.
class FakeAppleSignIn : public AppleSignInService
{
public:
    // Left untouched it has no identity token; appleCredentialWithoutIdentityToken() builds on
    // that.
    AppleIdCredential credential;
    QStringList scopes;
    QCoro::Task<AppleIdCredential> getAppleIdCredential(const QStringList &requested) override
    {
        scopes = requested;
        co_return credential;
    }
};

// init() puts this into the settings. Apple and guest sessions must store it under "pass", since
// the user types no password there.
const char *kShared = "shared-client-pw";
const char *kGuestEmail = "guest@lumivane.test";

// Runs the event loop until the store is there, which turns the asynchronous access into a plain
// call.
PreferencesStore *store()
{
    return QCoro::waitFor(PreferencesStore::instance());
}

// A key that is absent gives an invalid QVariant, so comparing it with an expected value fails.
// Where a key must be absent, the guest test asks get() itself.
QVariant stored(const QString &key)
{
    return store()->get(key).value_or(QVariant());
}

// No notice window exists here, so notices are read from the log, where they carry this prefix.
// Other log lines are dropped and the order is kept.
QStringList notices(const LogCapture &log)
{
    QStringList picked;
    for (const QString &line : log.lines())
        if (line.startsWith("[Snackbar disabled] "))
            picked << line;
    return picked;
}

} // namespace

// init() gives each test, and each data row, a fresh home, server, settings and navigator; only
// the device object, the screen and the application's main provider live through the whole run. A
// typical test scripts the answer, starts capturing the log, runs the coroutine to its end with
// waitFor(), then checks four things: the request sent, the keys stored, the notices and the
// navigation.
class TestAccount : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<TestHttpServer> server;
    // Owned here: made in init() and deleted in cleanup().
    RecordingNavigator *nav = nullptr;
    // Registered by address once for the whole run, so init() resets it by assignment and must not
    // replace the object.
    FakeDeviceInfo device;
    // Passed as the screen that started an operation. It outlives each test; the one test about a
    // vanished screen makes its own.
    QObject screen;

    void answer(const QByteArray &path, int status, const QByteArray &body)
    {
        server->route("POST", path, ScriptedResponse::json(status, body));
    }

    // Keeps the order of arrival. Callers use value(0), which yields an empty request when nothing
    // came, so a missing request fails a comparison and does not crash.
    QList<RecordedRequest> requestsTo(const QByteArray &path) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &request : server->requests())
            if (request.path() == path)
                found << request;
        return found;
    }

private slots:
    void initTestCase()
    {
        setDeviceInfoForTesting(&device);
        AppScope::instance().mainProvider(); // made once, before any log is captured
    }

    void init()
    {
        home = std::make_unique<TestHome>();
        server = std::make_unique<TestHttpServer>();
        // The server has to listen before its base URL is read for the settings below.
        QVERIFY(server->listen(QHostAddress("127.0.0.1")));
        Settings settings = Settings::defaults();
        settings.backendBaseUrl = server->baseUrl();
        // The address lookup goes to the same server, so its requests appear in one list with the
        // backend's and their order can be checked.
        settings.publicIpServiceUrl = server->baseUrl() + "/ip";
        settings.guestEmail = kGuestEmail;
        settings.sharedClientPassword = kShared;
        setSettingsForTesting(settings);
        nav = new RecordingNavigator;
        setNavigator(nav);
        // Undoes an identifier that an earlier row has reset.
        device = FakeDeviceInfo();
    }

    void cleanup()
    {
        // Unregistered before it is deleted, so no pointer to a deleted navigator stays behind.
        setNavigator(nullptr);
        delete nav;
        server.reset();
        home.reset();
    }

    // ---- e-mail sign-in ----

    void loginSendsTheTypedTextsAndStoresTheSession()
    {
        AuthProvider auth;
        // The blanks around the e-mail and inside the password are the point: both must be sent
        // and stored exactly as typed.
        auth.setLoginEmail(" a@b.test ");
        auth.setLoginPassword("pa ss-word ");
        answer(
            "/api/login", 200,
            j("{'status': true, 'message': 'Welcome [back]', 'access_token': 'tok-123', 'user': {'slug': 'ann-1', 'name': 'Ann'}}"));
        // Capture begins after the set-up, so only the sign-in's own lines are seen.
        LogCapture log;
        QSignalSpy changes(&auth, &AuthProvider::changed);

        QCoro::waitFor(auth.loginUser(&screen));

        const RecordedRequest request = requestsTo("/api/login").value(0);
        QCOMPARE(request.method, QByteArray("POST"));
        // Compared byte for byte, so the order of the keys and the absence of spacing count too.
        QCOMPARE(request.body, j("{'email':' a@b.test ','password':'pa ss-word '}"));
        // Authorization is asked for but not expected: headersNamed() must find none on a sign-in
        // request.
        QCOMPARE(headersNamed(request, {"Content-Type", "Accept", "Authorization"}),
                 (Headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}}));

        QCOMPARE(stored("logged"), QVariant("true"));
        // The slug of the answer is stored as "name", not the user's name "Ann".
        QCOMPARE(stored("name"), QVariant("ann-1"));
        QCOMPARE(stored("email"), QVariant(" a@b.test "));
        QCOMPARE(stored("pass"), QVariant("pa ss-word "));
        QCOMPARE(stored("token"), QVariant("tok-123"));
        QCOMPARE(stored("isGuest"), QVariant(false));
        // Six keys and no more; "social", which Apple and guest sessions write, must be missing
        // here.
        QCOMPARE(store()->keys().size(), 6);

        // The catalogue is fetched again, with the new token, before the user moves on.
        const RecordedRequest catalogue = server->requests().value(1);
        // The second request to the server, right after the sign-in itself.
        QCOMPARE(catalogue.path(), QByteArray("/api/servers"));
        QCOMPARE(catalogue.header("Authorization"), QByteArray("Bearer tok-123"));

        // The square brackets of "Welcome [back]" are taken out before the text is shown.
        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] Success: Welcome back"});
        QCOMPARE(nav->moves, QStringList{"replace Home"});
        // Success empties the e-mail field but leaves the password field as it was.
        QCOMPARE(auth.loginEmail(), QString());
        QCOMPARE(auth.loginPassword(), QString("pa ss-word "));
        QVERIFY(!auth.isLoading());
        // A lower bound only: the exact number of change signals is left open.
        QVERIFY(changes.size() >= 2);
        // Neither the session token nor the typed password may reach the log. The password is
        // searched for without its trailing blank, so a trimmed copy would be found too.
        for (const QString &line : log.lines()) {
            QVERIFY2(!line.contains("tok-123"), qPrintable(line));
            QVERIFY2(!line.contains("pa ss-word"), qPrintable(line));
        }
    }

    void loginFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("notice");
        // Only the JSON value true counts as success. The text "true" and the number 1 are
        // refusals, even with HTTP status 200.
        QTest::newRow("status as text") << 200
                                        << j("{'status': 'true', 'message': 'ok', 'access_token': 't', 'user': {'slug': 's'}}")
                                        << "Login Failed: ok";
        QTest::newRow("status as number") << 200 << j("{'status': 1, 'message': 'one'}") << "Login Failed: one";
        // With neither a message nor errors the notice shows the word "null".
        QTest::newRow("no message, no errors") << 401 << j("{'status': false}") << "Login Failed: null";
        // A null message counts as missing, so the errors take its place; a message that is
        // present wins.
        QTest::newRow("null message falls to errors")
            << 422 << j("{'status': false, 'message': null, 'errors': 'bad'}") << "Login Failed: bad";
        // Errors are written out as {key: value} without JSON's quotes, then square brackets are
        // dropped: the list with one sentence becomes the bare sentence, while numbers, booleans
        // and null keep their spelling.
        QTest::newRow("errors object, brackets removed")
            << 422
            << j("{'status': false, 'errors': {'email': ['The email is invalid.'], 'code': 422, 'ratio': 1.5, 'ok': true, 'x': null}}")
            << "Login Failed: {email: The email is invalid., code: 422, ratio: 1.5, ok: true, x: null}";
        // The nested list is written out as "[a, [b, c]]]". Taking out every square bracket, the
        // one inside the text "c]" included, leaves "a, b, c".
        QTest::newRow("message list") << 400 << j("{'status': false, 'message': ['a', ['b', 'c]']]}") << "Login Failed: a, b, c";
        // The notice names the path and not the body, so a server's HTML page is not shown to the
        // user.
        QTest::newRow("not JSON") << 500 << QByteArray("<html>oops</html>")
                                  << "Error: The answer to /api/login is not a JSON object";
        QTest::newRow("JSON but no object") << 200 << j("[true]") << "Error: The answer to /api/login is not a JSON object";
        // The user is looked up before the first write, so this failure leaves the store empty. A
        // user without a slug fails later, as refusedValueStopsTheWrites() shows.
        QTest::newRow("success without user")
            << 200 << j("{'status': true, 'access_token': 't'}") << "Error: The answer has no \"user\"";
        // The answer repeats the password this test types; the notice must carry the placeholder
        // instead.
        QTest::newRow("echoed password") << 401 << j("{'status': false, 'message': 'wrong: secret-pw'}")
                                         << "Login Failed: wrong: [redacted]";
    }

    void loginFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, notice);
        AuthProvider auth;
        auth.setLoginEmail("a@b.test");
        auth.setLoginPassword("secret-pw");
        answer("/api/login", status, body);
        LogCapture log;

        QCoro::waitFor(auth.loginUser(&screen));

        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] " + notice});
        // A failed sign-in stores nothing, goes nowhere and keeps both typed texts, where a
        // success would have emptied the e-mail.
        QCOMPARE(store()->keys(), QStringList());
        QCOMPARE(nav->moves, QStringList());
        QCOMPARE(auth.loginEmail(), QString("a@b.test"));
        QCOMPARE(auth.loginPassword(), QString("secret-pw"));
        QVERIFY(!auth.isLoading());
    }

    // The writes run in a fixed order and stop at the first value the store refuses; what was
    // written stays.
    void refusedValueStopsTheWrites_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("keys");
        // "logged" is written first and the missing slug is then refused as "name", so one key
        // remains.
        QTest::newRow("no slug") << j("{'status': true, 'access_token': 't', 'user': {'name': 'n'}}") << QStringList{"logged"};
        // Name, e-mail and password are already stored when the token is refused. The missing
        // "isGuest" shows that its write comes after the token's.
        QTest::newRow("no token") << j("{'status': true, 'user': {'slug': 's'}}")
                                  << QStringList{"email", "logged", "name", "pass"};
        // A number is not turned into text: the token 7 is refused just like a missing one.
        QTest::newRow("token a number") << j("{'status': true, 'access_token': 7, 'user': {'slug': 's'}}")
                                        << QStringList{"email", "logged", "name", "pass"};
    }

    void refusedValueStopsTheWrites()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, keys);
        AuthProvider auth;
        auth.setLoginEmail("a@b.test");
        auth.setLoginPassword("pw");
        answer("/api/login", 200, body);
        LogCapture log;

        QCoro::waitFor(auth.loginUser(&screen));

        // Sorted because the store's own key order does not matter here; the expected lists are
        // alphabetical.
        QStringList written = store()->keys();
        written.sort();
        QCOMPARE(written, keys);
        QCOMPARE(notices(log).size(), 1);
        // Only the start and the end of the text are fixed; what stands between them is left open.
        QVERIFY2(notices(log).first().startsWith("[Snackbar disabled] Error: ") &&
                     notices(log).first().endsWith("Unsupported value type"),
                 qPrintable(notices(log).first()));
        QCOMPARE(nav->moves, QStringList());
        QCOMPARE(auth.loginEmail(), QString("a@b.test"));
    }

    void busyWhileTheRequestRunsAndQuietOnceTheScreenIsGone()
    {
        AuthProvider auth;
        // On the heap, so the test can delete it while the request is still running.
        auto *leaving = new QObject;
        ScriptedResponse slow =
            ScriptedResponse::json(200, j("{'status': true, 'message': 'hi', 'access_token': 't', 'user': {'slug': 's'}}"));
        // The delay leaves time to remove the screen before the answer arrives.
        slow.delayMs = 200;
        server->route("POST", "/api/login", slow);
        LogCapture log;

        // The coroutine runs up to its first suspension within this call, so the busy flag is
        // already set when the call returns, before any event is processed.
        auto running = auth.loginUser(leaving);
        QVERIFY(auth.isLoading());
        // Waits until the server has the request, so the deletion falls between request and
        // answer.
        QTRY_COMPARE(server->requests().size(), 1);
        delete leaving;
        QCoro::waitFor(std::move(running));

        QVERIFY(!auth.isLoading());
        // The session is stored all the same; only the notice and the move to another screen
        // depend on the screen being alive.
        QCOMPARE(stored("token"), QVariant("t"));
        QCOMPARE(notices(log), QStringList());
        QCOMPARE(nav->moves, QStringList());
    }

    void transportFailureEndsWithAnErrorNotice()
    {
        AuthProvider auth;
        ScriptedResponse dropped;
        // The server closes the connection without a word. The error text then comes from the
        // network layer, so only its prefix is checked below.
        dropped.closeWithoutAnswer = true;
        server->route("POST", "/api/login", dropped);
        LogCapture log;

        QCoro::waitFor(auth.loginUser(&screen));

        QCOMPARE(notices(log).size(), 1);
        QVERIFY(notices(log).first().startsWith("[Snackbar disabled] Error: "));
        QCOMPARE(store()->keys(), QStringList());
        QVERIFY(!auth.isLoading());
    }

    // ---- sign-up and password reset ----

    void signupStoresNoTokenAndKeepsTheName()
    {
        AuthProvider auth;
        // Blanks are removed from the name wherever they stand, but the tab is kept: " Jo hn\tDoe
        // " is sent as "John\tDoe". The password keeps its blank.
        auth.setSignupName(" Jo hn\tDoe  ");
        auth.setSignupEmail("j@d.test");
        auth.setSignupPassword("pw 1");
        answer("/api/signup", 201,
               j("{'status': true, 'message': 'Created', 'access_token': 'not-kept', 'user': {'name': 'JohnDoe', 'slug': 'x'}}"));
        LogCapture log;

        QCoro::waitFor(auth.registerUser(&screen));

        QCOMPARE(requestsTo("/api/signup").value(0).body, j("{'name':'John\\tDoe','email':'j@d.test','password':'pw 1'}"));
        QCOMPARE(stored("logged"), QVariant("true"));
        // Matches the name in the answer, not the slug, which is what a sign-in stores, nor the
        // text that was sent.
        QCOMPARE(stored("name"), QVariant("JohnDoe"));
        QCOMPARE(stored("email"), QVariant("j@d.test"));
        QCOMPARE(stored("isGuest"), QVariant(false));
        QCOMPARE(store()->keys().size(), 4); // no "token", "pass" or "password"
        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] Success: Created"});
        // No token was kept, so the user is sent to the sign-in page and not to the home screen.
        QCOMPARE(nav->moves, QStringList{"replace Loginpage"});
        // The e-mail and password fields are emptied, while the name stays as typed.
        QCOMPARE(auth.signupName(), QString(" Jo hn\tDoe  "));
        QCOMPARE(auth.signupEmail(), QString());
        QCOMPARE(auth.signupPassword(), QString());
    }

    void signupFailureShowsTheErrorsOnly()
    {
        AuthProvider auth;
        auth.setSignupEmail("j@d.test");
        // The opposite choice to the sign-in: the message is passed over and only the errors are
        // shown, with the same removal of square brackets.
        answer("/api/signup", 422,
               j("{'status': false, 'message': 'not this', 'errors': {'email': ['The email has already been taken.']}}"));
        LogCapture log;

        QCoro::waitFor(auth.registerUser(&screen));

        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] Error: {email: The email has already been taken.}"});
        QCOMPARE(store()->keys(), QStringList());
        QCOMPARE(auth.signupEmail(), QString("j@d.test"));
    }

    void forgotPassword_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("emailAfter");
        QTest::addColumn<QStringList>("moves");
        QTest::newRow("sent") << j("{'status': true, 'message': ['Reset link sent']}") << "Success: Reset link sent"
                              << "" << QStringList{"replace Loginpage"};
        QTest::newRow("refused") << j("{'status': false, 'message': 'm', 'errors': {'email': ['Unknown']}}")
                                 << "Error: {email: Unknown}"
                                 << "a@b.test" << QStringList();
        QTest::newRow("not JSON") << QByteArray("") << "Error: The answer to /api/forgot-password is not a JSON object"
                                  << "a@b.test" << QStringList();
    }

    void forgotPassword()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, notice);
        QFETCH(QString, emailAfter);
        QFETCH(QStringList, moves);
        AuthProvider auth;
        auth.setLoginEmail("a@b.test");
        // HTTP status 200 in each row, so the body alone decides between sent and refused.
        answer("/api/forgot-password", 200, body);
        LogCapture log;

        QCoro::waitFor(auth.forgotPassword(&screen));

        QCOMPARE(requestsTo("/api/forgot-password").value(0).body, j("{'email':'a@b.test'}"));
        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] " + notice});
        // The e-mail is emptied only when the link was sent; after a failure it stays for another
        // try.
        QCOMPARE(auth.loginEmail(), emailAfter);
        QCOMPARE(nav->moves, moves);
        // A reset request stores nothing, whether it succeeds or not.
        QCOMPARE(store()->keys(), QStringList());
        QVERIFY(!auth.isLoading());
    }

    // ---- Sign in with Apple ----

    void appleIsNotAvailableOnTheDesktop()
    {
        // Made without a service, so the provider falls back to the platform's own, which reports
        // that it is unavailable. That ends the operation before a request is sent.
        AuthProvider auth;
        LogCapture log;
        QCoro::waitFor(auth.appleLogin(&screen));
        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] Error: Sign in with Apple is not available on this platform"});
        QCOMPARE(server->requests().size(), 0);
        QVERIFY(!auth.isLoading());
    }

    void appleLogin_data()
    {
        QTest::addColumn<AppleIdCredential>("credential");
        QTest::addColumn<QByteArray>("request");
        // The fields are, in order, the identity token, the e-mail, the first name and the last
        // name, as the expected request below shows.
        AppleIdCredential full{QStringLiteral("apple-id-token"), QStringLiteral("a@icloud.test"), QStringLiteral("Ann"),
                               std::nullopt};
        // "user" is not an object but a text that itself holds JSON, hence the escaped quotes. The
        // missing last name is sent as null.
        QTest::newRow("with e-mail")
            << full
            << j("{'user':'{\\'email\\':\\'a@icloud.test\\',\\'name\\':{\\'firstName\\':\\'Ann\\',\\'lastName\\':null}}','id_token':'apple-id-token'}");
        AppleIdCredential bare{QStringLiteral("apple-id-token"), std::nullopt, QStringLiteral("Ann"), QStringLiteral("Lee")};
        // Without an e-mail the whole "user" field is left out, even though both names are known.
        QTest::newRow("without e-mail") << bare << j("{'id_token':'apple-id-token'}");
    }

    void appleLogin()
    {
        QFETCH(AppleIdCredential, credential);
        QFETCH(QByteArray, request);
        auto apple = std::make_unique<FakeAppleSignIn>();
        apple->credential = credential;
        // Taken before the move: `auth` owns the service from then on, and the pointer stays valid
        // as long as `auth` does.
        FakeAppleSignIn *fake = apple.get();
        AuthProvider auth(std::move(apple));
        answer(
            "/api/login/apple", 200,
            j("{'status': true, 'message': 'Hello', 'access_token': 'apple-session', 'user': {'slug': 'ann-a', 'email': 'relay@apple.test'}}"));
        LogCapture log;

        QCoro::waitFor(auth.appleLogin(&screen));

        QCOMPARE(fake->scopes, (QStringList{"email", "fullName"}));
        QCOMPARE(requestsTo("/api/login/apple").value(0).body, request);
        QCOMPARE(stored("logged"), QVariant("true"));
        QCOMPARE(stored("name"), QVariant("ann-a"));
        // The e-mail comes from the answer; the address in the credential is not the one stored.
        QCOMPARE(stored("email"), QVariant("relay@apple.test"));
        QCOMPARE(stored("pass"), QVariant(kShared));
        // Marks a session without a password of the user's own; the e-mail sign-in does not write
        // this key.
        QCOMPARE(stored("social"), QVariant("true"));
        QCOMPARE(stored("token"), QVariant("apple-session"));
        QCOMPARE(stored("isGuest"), QVariant(false));
        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] Success: Hello"});
        QCOMPARE(nav->moves, QStringList{"replace Home"});
    }

    void appleCredentialWithoutIdentityToken()
    {
        auto apple = std::make_unique<FakeAppleSignIn>();
        // Only the e-mail is filled in, so the missing identity token is noticed before anything
        // is sent.
        apple->credential.email = QStringLiteral("a@icloud.test");
        AuthProvider auth(std::move(apple));
        LogCapture log;
        QCoro::waitFor(auth.appleLogin(&screen));
        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] Error: The Apple credential has no identity token"});
        QCOMPARE(server->requests().size(), 0);
    }

    // ---- guest session and device information ----

    void guestSessionWritesTheGuestIdentity_data()
    {
        QTest::addColumn<bool>("deviceReadable");
        QTest::newRow("machine identifier") << true;
        QTest::newRow("device information fails") << false;
    }

    void guestSessionWritesTheGuestIdentity()
    {
        QFETCH(bool, deviceReadable);
        // Without an identifier the session still starts, under a number in place of the device's
        // own name.
        if (!deviceReadable)
            device.identifier.reset();
        // Left over from an earlier session: the guest session replaces the e-mail but must leave
        // the token alone.
        QCoro::waitFor(store()->setString("token", "kept"));
        QCoro::waitFor(store()->setString("email", "old@x.test"));
        AuthProvider auth;
        LogCapture log;

        QCoro::waitFor(auth.startGuestSession());

        QCOMPARE(stored("email"), QVariant(kGuestEmail));
        QCOMPARE(stored("pass"), QVariant(kShared));
        QCOMPARE(stored("social"), QVariant("true"));
        QCOMPARE(stored("token"), QVariant("kept"));
        // stored() could not tell an absent key from one holding an invalid value, so get() is
        // asked directly. Neither key belongs to a guest session.
        QVERIFY(!store()->get("logged") && !store()->get("isGuest"));
        const QString name = stored("name").toString();
        if (deviceReadable) {
            QCOMPARE(name, QString("4f1c0ffee"));
            QCOMPARE(log.lines(), QStringList());
        } else {
            // The reason is logged as a plain line, not shown as a notice, and it is the only
            // line.
            QCOMPARE(log.lines(), QStringList{"Error getting device info: no machine identifier here"});
            bool number = false;
            const int value = name.toInt(&number);
            // Turning the number back into text rules out signs and leading zeros: "000042" reads
            // as 42 but prints as "42" and would fail.
            QVERIFY2(number && value >= 0 && value <= 999999 && QString::number(value) == name, qPrintable(name));
        }
    }

    void linuxDeviceInformation()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("machine-id");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file ends in a line break, which must not become part of the identifier.
        file.write("0123456789abcdef0123456789abcdef\n");
        // Closing flushes the text to disk; otherwise the reader below could find an empty file.
        file.close();
        QString error;
        QCOMPARE(createPlatformDeviceInfo(path)->deviceIdentifier(&error),
                 std::optional<QString>("0123456789abcdef0123456789abcdef"));

        // A file that is not there gives no value, and the error text names the path that was
        // tried.
        const auto missing = createPlatformDeviceInfo(dir.filePath("absent"))->deviceIdentifier(&error);
        QVERIFY(!missing);
        QVERIFY2(error.contains(dir.filePath("absent")), qPrintable(error));

        // The name depends on the machine, so the test only asks that there is one.
        QVERIFY(!QCoro::waitFor(createPlatformDeviceInfo()->computerName()).isEmpty());
    }

    // ---- Google sign-in ----

    void googleSignInAfterAGuestSessionStoresOnlyTheToken()
    {
        auto google = std::make_unique<FakeGoogleSignIn>();
        FakeGoogleSignIn *fake = google.get();
        GoogleProvider provider(std::move(google));
        // The temporary provider lives to the end of the full expression, so until waitFor() has
        // returned. It leaves four keys: name, email, pass and social.
        QCoro::waitFor(AuthProvider().startGuestSession());
        server->route("GET", "/ip", ScriptedResponse::json(200, j("{'ip': '203.0.113.7'}")));
        answer("/api/login/google", 200, j("{'status': true, 'access_token': 'g-session', 'message': 'ignored'}"));
        LogCapture log;

        // The result says whether the user is signed in; notices and navigation have already
        // happened by then.
        QVERIFY(QCoro::waitFor(provider.signInWithGoogle(&screen)));

        QCOMPARE(fake->calls, (QStringList{"signIn", "authentication"}));
        // path() leaves out the query, target keeps it, so the format parameter can be checked
        // only here.
        QCOMPARE(requestsTo("/ip").value(0).target, QByteArray("/ip?format=json"));
        const RecordedRequest request = requestsTo("/api/login/google").value(0);
        // "token" carries Google's access token and not its ID token. The device identifier is the
        // same one that the guest session stored as its name.
        QCOMPARE(request.body, j("{'token':'google-access','device_id':'4f1c0ffee','device_name':'desk.example.test',"
                                 "'device_type':'Windows','ip_address':'203.0.113.7','platform':'windows'}"));
        QCOMPARE(headersNamed(request, {"User-Agent", "Content-Type", "Accept", "Authorization"}),
                 (Headers{{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:127.0) Gecko/20100101 Firefox/127.0"},
                          {"Content-Type", "application/json"},
                          {"Accept", "application/json"}}));
        // Third in the server's list, after the address lookup and the sign-in, and already sent
        // with the new session token.
        QCOMPARE(server->requests().value(2).path(), QByteArray("/api/servers"));
        QCOMPARE(server->requests().value(2).header("Authorization"), QByteArray("Bearer g-session"));
        QCOMPARE(stored("token"), QVariant("g-session"));
        // The guest's e-mail, name and password survive. With "social" and the new token that
        // makes the five keys counted below.
        QCOMPARE(stored("email"), QVariant(kGuestEmail));
        QCOMPARE(stored("name"), QVariant("4f1c0ffee"));
        QCOMPARE(stored("pass"), QVariant(kShared));
        QCOMPARE(store()->keys().size(), 5);
        QCOMPARE(provider.deviceName(), QString("desk.example.test"));
        // A fixed text: the message in the answer is not shown.
        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] Success: Account Created Successfully"});
        // Clears the whole stack of screens, where the e-mail sign-in replaces just one.
        QCOMPARE(nav->moves, QStringList{"replaceAll Home"});
    }

    void googleIpLookupNeverStopsTheSignIn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("logged");
        // With an error status even a well-formed body is not used: the address is sent as empty
        // text.
        QTest::newRow("404") << 404 << j("{'ip': '203.0.113.7'}") << QStringList();
        QTest::newRow("500") << 500 << QByteArray("busy") << QStringList();
        // With status 200 an unusable body is logged with its reason, and the sign-in goes on.
        QTest::newRow("not JSON") << 200 << QByteArray("203.0.113.7")
                                  << QStringList{"Error getting IP address: the answer is not JSON"};
        QTest::newRow("ip not text") << 200 << j("{'ip': 7}")
                                     << QStringList{"Error getting IP address: the answer has no text \"ip\""};
    }

    void googleIpLookupNeverStopsTheSignIn()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, logged);
        GoogleProvider provider(std::make_unique<FakeGoogleSignIn>());
        server->route("GET", "/ip", ScriptedResponse::json(status, body));
        answer("/api/login/google", 200, j("{'status': true, 'access_token': 'g'}"));
        LogCapture log;

        QVERIFY(QCoro::waitFor(provider.signInWithGoogle(&screen)));

        const Json sent = Json::parse(requestsTo("/api/login/google").value(0).body.toStdString());
        // The field is still sent, as empty text; it is not left out.
        QVERIFY(sent["ip_address"] == "");
        // Checks just the lines a row lists, so the two rows with an empty list ask nothing of the
        // log.
        for (const QString &line : logged)
            QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        QCOMPARE(stored("token"), QVariant("g"));
    }

    void googleFailures_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QStringList>("calls");
        // When the backend's status is not true, the Google account is signed out and disconnected
        // again.
        const QStringList all{"signIn", "authentication", "signOut", "disconnect"};
        // A failure without such a refusal, from an unreadable answer or a bad token, leaves the
        // Google account signed in.
        const QStringList kept{"signIn", "authentication"};
        QTest::newRow("no message") << j("{'status': false}") << "Login Failed: Login failed" << all;
        QTest::newRow("null message") << j("{'status': false, 'message': null}") << "Login Failed: Login failed" << all;
        QTest::newRow("message") << j("{'status': false, 'message': 'Token expired'}") << "Login Failed: Token expired" << all;
        QTest::newRow("status as text") << j("{'status': 'true', 'access_token': 'g'}") << "Login Failed: Login failed" << all;
        // The status is false, so the account is signed out first. Only then does reading the list
        // as text fail, which turns the notice into the general one.
        QTest::newRow("message list") << j("{'status': false, 'message': ['x']}")
                                      << "Error: An error occurred while signing in with Google" << all;
        // The status is true, so this is no refusal: the token is rejected for its type and
        // nothing is stored.
        QTest::newRow("token not text") << j("{'status': true, 'access_token': 5}")
                                        << "Error: An error occurred while signing in with Google" << kept;
        QTest::newRow("not JSON") << QByteArray("<html>") << "Error: An error occurred while signing in with Google" << kept;
    }

    void googleFailures()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, notice);
        QFETCH(QStringList, calls);
        auto google = std::make_unique<FakeGoogleSignIn>();
        FakeGoogleSignIn *fake = google.get();
        GoogleProvider provider(std::move(google));
        server->route("GET", "/ip", ScriptedResponse::json(200, j("{'ip': '203.0.113.7'}")));
        // HTTP status 401 throughout, even for the row whose body says true; the outcomes follow
        // the body.
        answer("/api/login/google", 401, body);
        LogCapture log;

        QVERIFY(!QCoro::waitFor(provider.signInWithGoogle(&screen)));

        QCOMPARE(notices(log), QStringList{"[Snackbar disabled] " + notice});
        QCOMPARE(fake->calls, calls);
        QCOMPARE(store()->keys(), QStringList());
        QCOMPARE(nav->moves, QStringList());
    }

    void googleStopsBeforeTheBackend_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("notices");
        const QStringList error{"[Snackbar disabled] Error: An error occurred while signing in with Google"};
        // Cancelling is not an error: no notice is shown and the log stays empty.
        QTest::newRow("cancelled") << "cancel" << QStringList();
        QTest::newRow("no access token") << "no token" << error;
        QTest::newRow("device information fails") << "no device" << error;
        QTest::newRow("no sign-in service here") << "desktop" << error;
    }

    void googleStopsBeforeTheBackend()
    {
        QFETCH(QString, situation);
        QFETCH(QStringList, notices);
        auto google = std::make_unique<FakeGoogleSignIn>();
        // The fields are set before the move below, after which the provider owns the service.
        google->cancel = situation == "cancel";
        if (situation == "no token")
            google->accessToken.reset();
        if (situation == "no device")
            device.identifier.reset(); // no random stand-in here
        // A provider made without a service uses the platform's own, which has no Google sign-in
        // on the desktop. The prepared `google` then simply goes unused.
        const auto provider =
            situation == "desktop" ? std::make_unique<GoogleProvider>() : std::make_unique<GoogleProvider>(std::move(google));
        LogCapture log;

        QVERIFY(!QCoro::waitFor(provider->signInWithGoogle(&screen)));

        // The leading :: is needed because the fetched column `notices` hides the function of the
        // same name.
        QCOMPARE(::notices(log), notices);
        if (notices.isEmpty())
            QCOMPARE(log.lines(), QStringList());
        QCOMPARE(requestsTo("/api/login/google").size(), 0);
        QCOMPARE(store()->keys(), QStringList());
    }

    void discontinueWithGoogle()
    {
        LogCapture log;
        auto google = std::make_unique<FakeGoogleSignIn>();
        FakeGoogleSignIn *fake = google.get();
        GoogleProvider provider(std::move(google)); // owns the fake, so it outlives the check
        QCoro::waitFor(provider.discontinueWithGoogle());
        // Only signOut is called; disconnect belongs to a refused sign-in.
        QCOMPARE(fake->calls, QStringList{"signOut"});
        // A failure here is logged and goes no further: were it thrown on, waitFor() would pass it
        // to this test.
        QCoro::waitFor(GoogleProvider().discontinueWithGoogle());
        QCOMPARE(log.lines(), (QStringList{"User signed out from Google",
                                           "Error signing out from Google: Google sign-in is not available on this platform"}));
    }
};

// No window is needed; the core application supplies the event loop for the coroutines and the
// test server.
QTEST_GUILESS_MAIN(TestAccount)
#include "tst_account.moc"
