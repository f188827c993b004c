// The account backend over HTTPS: sign-up, sign-in, the user record, deletion, the catalogue, and
// what it refuses; the users file keeps neither passwords nor tokens in the clear.
#include "devbackend_process.h"
#include "tests/support/files.h"

#include "app/core/http.h"
#include "app/core/settings.h"
#include "tests/support/test_ca.h"

#include <QCoroTask>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace lumivane;
using lumivane::test::DevBackendProcess;
using lumivane::test::readFile;
using lumivane::test::TestCertificateAuthority;
using lumivane::test::writeFile;
using Json = nlohmann::ordered_json;

// Compares JSON values by their text, which also makes a failure readable.
#define JSON_COMPARE(actual, expected)                                                                                           \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// Has the shape of a user's token, a number, a bar and letters, so the two kinds cannot be told
// apart by form.
const QByteArray kFallbackToken = "42|fallbackfallbackfallbackfallbackfallbackfallback";

// A catalogue entry in which the id, the name and the Windows flag vary. The sub-server's id is
// derived from the location's: location 3 has sub-server 30.
Json location(int id, const char *name, bool windows)
{
    return Json{
        {"id", id},
        {"image", "https://127.0.0.1/flag.svg"},
        {"name", name},
        {"platforms", {{"android", true}, {"ios", true}, {"macos", true}, {"windows", windows}}},
        {"type", ""},
        {"status", 1},
        {"created_at", "2024-05-01T10:20:30Z"},
        {"country_code", "xx"},
        {"sub_servers",
         Json::array({Json{{"id", id * 10},
                           {"server_id", id},
                           {"name", "one"},
                           {"status", 1},
                           {"vps_server", {{"id", 1}, {"name", "n"}, {"ip_address", "127.0.0.2"}, {"domain", "127.0.0.2"}}}}})}};
}

// A braced list of pairs that each begin with a string becomes a JSON object, which is how the
// tests below write their requests. An array has to be asked for with Json::array.
QByteArray body(const Json &value)
{
    return QByteArray::fromStdString(value.dump());
}

// The HTTP status and the parsed body are kept apart because the tests check both: a refusal shows
// in the body's own "status" as well.
struct Answer
{
    int status = 0;
    Json body;
};

} // namespace

class TestDevBackendAccount : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Held by pointer so that the last test can put a new process in its place: the class cannot
    // be copied, and a new object starts without the old URLs and error output.
    std::unique_ptr<DevBackendProcess> m_backend = std::make_unique<DevBackendProcess>();
    // Kept for the restart in the last test, which has to use the same users file and certificate.
    QStringList m_arguments;
    // The second location is not offered for Windows, so a Windows catalogue has to leave out the
    // middle entry.
    Json m_servers = Json::array({location(1, "Germany", true), location(2, "Mobile only", false), location(3, "France", true)});

    QString path(const char *name) const { return m_dir.path() + u'/' + QLatin1String(name); }

    // Sends one request to the backend and waits for its answer. A null bearer leaves the
    // Authorization header out, while an empty one sends "Bearer " with nothing after it; the
    // catalogue test needs both cases.
    Answer call(const QByteArray &method, const QString &endpoint, const QByteArray &body = {}, const QByteArray &bearer = {})
    {
        HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        if (!bearer.isNull())
            headers.append({"Authorization", "Bearer " + bearer});
        // waitFor() runs an event loop until the request is done, so the tests can be written as
        // plain sequential code.
        const HttpResponse response =
            QCoro::waitFor(httpRequest(method, QUrl(m_backend->url("backend") + endpoint), headers, body));
        if (!response.answered)
            qWarning() << "no answer:" << response.error;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing, so the status can still be examined.
        return {response.status, Json::parse(response.body.toStdString(), nullptr, false)};
    }

    Answer signUp(const QByteArray &name, const QByteArray &email, const QByteArray &password)
    {
        return call("POST", QStringLiteral("/api/signup"),
                    body({{"name", name.toStdString()}, {"email", email.toStdString()}, {"password", password.toStdString()}}));
    }

    Answer logIn(const QByteArray &email, const QByteArray &password)
    {
        return call("POST", QStringLiteral("/api/login"),
                    body({{"email", email.toStdString()}, {"password", password.toStdString()}}));
    }

private slots:
    void initTestCase()
    {
        // The order matters: the certificate has to exist before the program is started with it,
        // and the authority has to be in the settings before the first request, or the client
        // would not accept the connection.
        TestCertificateAuthority ca(m_dir.path());
        // The URL names the host by its IP address, so the certificate has to carry that address.
        const auto identity = ca.issue(QStringLiteral("backend"), {QStringLiteral("IP:127.0.0.1")});
        QVERIFY2(identity, qPrintable(ca.error()));
        Settings settings = Settings::defaults();
        settings.additionalCaCertificates = {ca.certificatePath()};
        setSettingsForTesting(settings);

        // Port 0 lets the system choose a free port. The real one is learnt from the URL the
        // program announces.
        m_arguments = {QStringLiteral("--backend-listen"),
                       QStringLiteral("127.0.0.1:0"),
                       QStringLiteral("--tls-cert"),
                       identity->certificatePath,
                       QStringLiteral("--tls-key"),
                       identity->keyPath,
                       QStringLiteral("--users"),
                       path("users.db"),
                       QStringLiteral("--catalogue"),
                       writeFile(path("catalogue.json"), body({{"servers", m_servers}})),
                       QStringLiteral("--fallback-api-token-file"),
                       writeFile(path("fallback.token"), kFallbackToken + "\n")};
        QVERIFY2(m_backend->start(m_arguments), qPrintable(m_backend->errorOutput()));
        QVERIFY(m_backend->url("backend").startsWith(QStringLiteral("https://127.0.0.1:")));
        // Makes the account that the refusal, catalogue and password reset tests use.
        JSON_COMPARE(signUp("Taken", "taken@example.org", "password1").body["status"], Json(true));
    }

    // Follows one account through its whole life. Each step uses the result of the one before: the
    // token from signing in opens the record, then deletes the account, and must be worthless
    // afterwards.
    void anAccountFromSignUpToDeletion()
    {
        const Answer created = signUp("Ann Lee", "ann@example.org", "correct horse");
        JSON_COMPARE(created.body["status"], Json(true));
        QVERIFY(created.body["message"].is_string());
        JSON_COMPARE(created.body["user"]["slug"], Json("ann-lee"));
        // Signing up does not sign in; the token comes from the login below.
        QVERIFY(!created.body.contains("access_token"));

        // The address is written in another case than at sign-up, and the login has to find the
        // account all the same.
        const Answer session = logIn("Ann@Example.org", "correct horse");
        JSON_COMPARE(session.body["status"], Json(true));
        QVERIFY(session.body["message"].is_string());
        const QByteArray token = QByteArray::fromStdString(session.body["access_token"].get<std::string>());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9]+[|][A-Za-z0-9]{48}$")).match(QString::fromLatin1(token)).hasMatch());
        const Json expectedUser = {
            {"slug", "ann-lee"}, {"name", "Ann Lee"}, {"email", "ann@example.org"}, {"role", "user"}, {"avatar", nullptr}};
        // Compares the listed keys one by one, so the answer may hold further keys without failing
        // the test.
        for (const auto &[key, value] : expectedUser.items())
            JSON_COMPARE(session.body["user"][key], value);

        const Answer record = call("GET", QStringLiteral("/api/user"), {}, token);
        QCOMPARE(record.status, 200);
        JSON_COMPARE(record.body["status"], Json(true));
        // The comparison is by text and the JSON type keeps its key order, so both answers have to
        // list the same keys in the same order.
        JSON_COMPARE(record.body["user"], session.body["user"]);

        const Answer deleted = call("DELETE", QStringLiteral("/api/user/delete"), {}, token);
        QCOMPARE(deleted.status, 200);
        // The token has to stop working together with the account: 401 for reading and for a
        // second deletion.
        QCOMPARE(call("GET", QStringLiteral("/api/user"), {}, token).status, 401);
        QCOMPARE(call("DELETE", QStringLiteral("/api/user/delete"), {}, token).status, 401);
        JSON_COMPARE(logIn("ann@example.org", "correct horse").body["status"], Json(false));
    }

    // The second column is the key under "errors" that has to explain the refusal. It is empty for
    // a body that is not JSON, where no field can be blamed and the HTTP status is left unchecked.
    void signUpRefusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("field");
        QTest::newRow("no name") << body({{"email", "b@example.org"}, {"password", "password1"}}) << "name";
        QTest::newRow("blank name") << body({{"name", "  "}, {"email", "b@example.org"}, {"password", "password1"}}) << "name";
        QTest::newRow("name not text") << body({{"name", 5}, {"email", "b@example.org"}, {"password", "password1"}}) << "name";
        QTest::newRow("bad e-mail") << body({{"name", "B"}, {"email", "b-at-example.org"}, {"password", "password1"}}) << "email";
        QTest::newRow("short password") << body({{"name", "B"}, {"email", "b@example.org"}, {"password", "short"}}) << "password";
        // Relies on the account made in initTestCase; the address differs from it in case alone.
        QTest::newRow("e-mail taken, other case")
            << body({{"name", "B"}, {"email", "TAKEN@example.org"}, {"password", "password1"}}) << "email";
        QTest::newRow("not JSON") << QByteArray("name=B") << "";
    }

    void signUpRefusals()
    {
        // This local variable hides the helper function of the same name, so body() cannot be
        // called in this test.
        QFETCH(QByteArray, body);
        QFETCH(QString, field);
        const Answer answer = call("POST", QStringLiteral("/api/signup"), body);
        JSON_COMPARE(answer.body["status"], Json(false));
        QVERIFY(answer.body["message"].is_string());
        if (!field.isEmpty()) {
            QCOMPARE(answer.status, 422);
            QVERIFY(answer.body["errors"][field.toStdString()][0].is_string());
        }
        QVERIFY(!answer.body.contains("user"));
    }

    // Covers a wrong password, an address without an account, a missing field and a body that is
    // an array. The test expects the same form of refusal for each and does not check the HTTP
    // status.
    void signInRefusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("wrong password") << body({{"email", "taken@example.org"}, {"password", "password2"}});
        QTest::newRow("unknown e-mail") << body({{"email", "nobody@example.org"}, {"password", "password1"}});
        QTest::newRow("no password") << body({{"email", "taken@example.org"}});
        QTest::newRow("not an object") << body(Json::array({"taken@example.org", "password1"}));
    }

    void signInRefusals()
    {
        QFETCH(QByteArray, body);
        const Answer answer = call("POST", QStringLiteral("/api/login"), body);
        JSON_COMPARE(answer.body["status"], Json(false));
        QVERIFY(answer.body["message"].is_string());
        QVERIFY(!answer.body.contains("access_token"));
    }

    void theCatalogueNeedsAKnownBearer_data()
    {
        QTest::addColumn<QByteArray>("bearer"); // null: no header at all; "user": a fresh user token
        QTest::addColumn<int>("status");
        QTest::newRow("no header") << QByteArray() << 401;
        QTest::newRow("empty bearer") << QByteArray("") << 401;
        // Differs from the fallback token in its last character, so a comparison of just the
        // beginning would let it through.
        QTest::newRow("wrong token") << QByteArray("42|fallbackfallbackfallbackfallbackfallbackfallbacX") << 401;
        QTest::newRow("fallback token") << kFallbackToken << 200;
        QTest::newRow("a user's token") << QByteArray("user") << 200;
    }

    void theCatalogueNeedsAKnownBearer()
    {
        QFETCH(QByteArray, bearer);
        QFETCH(int, status);
        // The word "user" in the table stands for a token that is fetched here by a login, since
        // its value is not known beforehand.
        if (bearer == "user")
            bearer = QByteArray::fromStdString(logIn("taken@example.org", "password1").body["access_token"].get<std::string>());
        // Of locations 1, 2 and 3 the second has Windows set to false, so a successful answer has
        // to hold 1 and 3, in that order.
        const Answer answer = call("GET", QStringLiteral("/api/servers?platform=windows"), {}, bearer);
        QCOMPARE(answer.status, status);
        if (status == 200) // exactly the file's Windows locations, keys and kinds unchanged
            JSON_COMPARE(answer.body["servers"], Json::array({m_servers[0], m_servers[2]}));
        else
            JSON_COMPARE(answer.body["status"], Json(false));
    }

    void socialSignInsAnswerAsNotConfigured_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("apple") << "/api/login/apple";
        QTest::newRow("google") << "/api/login/google";
    }

    // The body carries both "id_token" and "token", so one request form serves both endpoints. The
    // refusal has to be an ordinary JSON answer with a message and without a token.
    void socialSignInsAnswerAsNotConfigured()
    {
        QFETCH(QString, endpoint);
        const Answer answer = call("POST", endpoint, body({{"id_token", "x"}, {"token", "y"}}));
        JSON_COMPARE(answer.body["status"], Json(false));
        QVERIFY(answer.body["message"].is_string());
        QVERIFY(!answer.body.contains("access_token"));
    }

    // The answers for a known and an unknown address have to agree in status and in the full text
    // of the body, since a difference would tell whether an account exists.
    void passwordResetDoesNotRevealAccounts()
    {
        const Answer known = call("POST", QStringLiteral("/api/forgot-password"), body({{"email", "taken@example.org"}}));
        const Answer unknown = call("POST", QStringLiteral("/api/forgot-password"), body({{"email", "nobody@example.org"}}));
        JSON_COMPARE(known.body["status"], Json(true));
        QVERIFY(known.body["message"].is_string());
        QCOMPARE(unknown.status, known.status);
        JSON_COMPARE(unknown.body, known.body);
        // An empty address may be refused openly, because that says nothing about accounts.
        const Answer invalid = call("POST", QStringLiteral("/api/forgot-password"), body({{"email", ""}}));
        JSON_COMPARE(invalid.body["status"], Json(false));
        QVERIFY(invalid.body["errors"]["email"][0].is_string());
    }

    // Last: restarts the program.
    void accountsSurviveARestartAndNoSecretIsKeptOrLogged()
    {
        // A distinctive phrase, so finding it in the file or the log means that it was really
        // written there.
        const QByteArray password = "a rather unusual passphrase";
        JSON_COMPARE(signUp("Kept", "kept@example.org", password).body["status"], Json(true));
        const QByteArray token =
            QByteArray::fromStdString(logIn("kept@example.org", password).body["access_token"].get<std::string>());
        // The program is stopped before its file and log are read, so nothing more can be added to
        // either during the checks.
        m_backend->stop();
        const QString log = m_backend->errorOutput();

        const QByteArray database = readFile(path("users.db"));
        // Shows that the file read is the one holding the account; without this the checks for
        // absence would also pass on an empty file.
        QVERIFY(database.contains("kept@example.org"));
        // The part after the bar is looked for on its own as well: for 7|abc that is abc, which
        // would be missed if the file kept it apart from the number.
        for (const QByteArray &secret : {password, token, token.mid(token.indexOf('|') + 1), kFallbackToken}) {
            QVERIFY2(!database.contains(secret), secret.constData());
            QVERIFY2(!log.contains(QString::fromLatin1(secret)), secret.constData());
        }
        // Masks out all but the read bits for group and others, and neither may be set.
        QCOMPARE(QFile::permissions(path("users.db")) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        // The old object's process has ended already, so replacing it merely drops its URLs. The
        // new one announces its own port, which call() picks up through m_backend.
        m_backend = std::make_unique<DevBackendProcess>();
        QVERIFY2(m_backend->start(m_arguments), qPrintable(m_backend->errorOutput()));
        JSON_COMPARE(logIn("kept@example.org", password).body["status"], Json(true));
        // Uses the token issued before the restart, so sessions have to survive as well as
        // accounts.
        const Answer record = call("GET", QStringLiteral("/api/user"), {}, token);
        QCOMPARE(record.status, 200);
        JSON_COMPARE(record.body["user"]["email"], Json("kept@example.org"));
    }
};

// Creates a QCoreApplication without a GUI, which the requests need for their event loop.
QTEST_GUILESS_MAIN(TestDevBackendAccount)
#include "tst_devbackend_account.moc"
