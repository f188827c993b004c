// The public-IP echo, the speed probe, the generated catalogue, and refusals at start.
#include "devbackend_process.h"
#include "tests/support/files.h"

#include "catalogue.h"

#include "app/core/http.h"

#include <QCoroTask>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace lumivane;
using lumivane::test::DevBackendProcess;
using lumivane::test::readFile;
using lumivane::test::writeFile;
using Json = nlohmann::ordered_json;

// Compares JSON values by their text, which also makes a failure readable.
#define JSON_COMPARE(actual, expected)                                                                                           \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// The probe's pages are megabytes, beyond the client's cap for ordinary answers.
HttpResponse get(const QString &url, HttpHeaders headers = {})
{
    // Runs the event loop until the answer is there, so a test can read it like a plain return
    // value. The cap of 64 MiB leaves ample room above the largest page asked for here, 4 MiB.
    return QCoro::waitFor(httpRequest("GET", QUrl(url), headers, {}, kDefaultHttpTimeout, 64 * 1024 * 1024));
}

} // namespace

// The tests that need a running server listen on port 0 and read the address back from what the
// program announced, so that parallel runs cannot meet on a port. The temporary folder is shared
// by all the tests, so file names in it must differ from test to test.
class TestDevBackendRoles : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Only puts the name together and creates nothing; the rows about missing files depend on
    // that.
    QString path(const char *name) const { return m_dir.path() + u'/' + QLatin1String(name); }

private slots:
    void theEchoAnswersTheCallersAddress_data()
    {
        QTest::addColumn<QString>("query");
        // The expected address is the loopback one, because the test itself is the caller and
        // connects over 127.0.0.1.
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("plain text") << "" << QByteArray("127.0.0.1");
        QTest::newRow("JSON") << "?format=json" << QByteArray("{\"ip\":\"127.0.0.1\"}");
    }

    void theEchoAnswersTheCallersAddress()
    {
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        DevBackendProcess echo;
        QVERIFY2(echo.start({QStringLiteral("--echo-listen"), QStringLiteral("127.0.0.1:0")}), qPrintable(echo.errorOutput()));
        // The slash is added here, so the JSON row asks for "/?format=json" and the plain row for
        // "/".
        const HttpResponse response = get(echo.url(QStringLiteral("echo")) + u'/' + query);
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, body);
    }

    void theProbeServesAPageOfTheConfiguredSize_data()
    {
        QTest::addColumn<qint64>("size");
        // Zero is a valid size and must still answer 200, with an empty body. The last row,
        // 4194304 bytes, is far more than one network read delivers, so a page cut short would
        // show.
        QTest::newRow("empty") << qint64(0);
        QTest::newRow("one byte") << qint64(1);
        QTest::newRow("4 MiB") << qint64(4 * 1024 * 1024);
    }

    void theProbeServesAPageOfTheConfiguredSize()
    {
        QFETCH(qint64, size);
        DevBackendProcess probe;
        QVERIFY2(probe.start({QStringLiteral("--probe-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--probe-size"),
                              QString::number(size)}),
                 qPrintable(probe.errorOutput()));
        const HttpResponse response = get(probe.url(QStringLiteral("probe")) + QStringLiteral("/probe"));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body.size(), size);
    }

    // One process serves both roles, and no --node-domain is given: the catalogue has to take the
    // node's address from --node-listen, without its port.
    void aGeneratedCataloguePointsAtTheNode()
    {
        const QByteArray token = "10|generatedgeneratedgeneratedgeneratedgeneratedge";
        DevBackendProcess both;
        // No file gen.db exists yet, so this also covers a first start with a fresh users path.
        // The fallback token goes into its file here and into the Authorization header below; the
        // two must be the same.
        QVERIFY2(both.start({QStringLiteral("--backend-listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--users"),
                             path("gen.db"), QStringLiteral("--generate"), QStringLiteral("30"),
                             QStringLiteral("--fallback-api-token-file"), writeFile(path("gen.token"), token),
                             QStringLiteral("--node-listen"), QStringLiteral("127.0.0.47:0"),
                             QStringLiteral("--node-api-token-file"), writeFile(path("gen-node.token"), "n")}),
                 qPrintable(both.errorOutput()));
        QVERIFY(both.url(QStringLiteral("backend")).startsWith(QStringLiteral("http://127.0.0.1:"))); // plain HTTP on loopback
        const HttpResponse response = get(both.url(QStringLiteral("backend")) + QStringLiteral("/api/servers?platform=windows"),
                                          {{"Authorization", "Bearer " + token}});
        QCOMPARE(response.status, 200);
        const Json servers = Json::parse(response.body.toStdString())["servers"];
        QCOMPARE(int(servers.size()), 30);
        // The empty string stands for a catalogue without faults; comparing with it prints the
        // problem found when the test fails.
        QCOMPARE(devbackend::catalogueProblem(servers), QString());
        // Collects the names to show that they are distinct: if two of the 30 locations shared a
        // name, the set would end with 29.
        QSet<std::string> names;
        for (const Json &server : servers) {
            names.insert(server["name"].get<std::string>());
            // Without this check a location with no sub servers would pass, as the loop below
            // would compare nothing.
            QVERIFY(!server["sub_servers"].empty());
            for (const Json &sub : server["sub_servers"]) {
                JSON_COMPARE(sub["vps_server"]["domain"], Json("127.0.0.47"));
                JSON_COMPARE(sub["vps_server"]["ip_address"], Json("127.0.0.47"));
            }
        }
        QCOMPARE(names.size(), 30);
        // The flag is fetched without the Authorization header: an image URL from the catalogue
        // has to work on its own.
        const HttpResponse flag = get(QString::fromStdString(servers[0]["image"].get<std::string>()));
        QCOMPARE(flag.status, 200);
        QVERIFY(flag.body.startsWith("<svg"));
    }

    // The exit code tells two kinds of refusal apart: 2 when the command line itself is wrong, 1
    // when the options are fine but a file they name cannot be used.
    void badStartsAreRefusedWithAClearLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");

        // Sound parts for the rows to build on, so that each breaks one rule. `backend` leaves out
        // the catalogue, which makes it the "no catalogue" case as it stands; the other rows that
        // use it add one.
        const QString users = path("refusal.db");
        const QString catalogue = writeFile(path("ok.json"), "[]");
        const QStringList backend = {"--backend-listen", "127.0.0.1:0", "--users", users};
        QTest::newRow("unknown option") << QStringList{"--echo-listen", "127.0.0.1:0", "--colour"} << 2
                                        << "Unknown option 'colour'";
        QTest::newRow("no role") << QStringList{"--quiet"} << 2 << "no role to serve";
        QTest::newRow("bad address") << QStringList{"--echo-listen", "localhost"} << 2
                                     << "--echo-listen \"localhost\" is not address:port";
        QTest::newRow("plain HTTP off loopback")
            << QStringList{"--backend-listen", "0.0.0.0:0", "--users", users, "--catalogue", catalogue} << 2
            << "plain HTTP only on loopback";
        // The catalogue file serves as the certificate here: the missing key has to be reported as
        // a command-line error, whatever the file holds.
        QTest::newRow("certificate without key")
            << QStringList{"--backend-listen", "127.0.0.1:0", "--tls-cert", catalogue, "--users", users, "--catalogue", catalogue}
            << 2 << "--tls-cert and --tls-key go together";
        QTest::newRow("no users file") << QStringList{"--backend-listen", "127.0.0.1:0", "--generate", "1", "--node-domain", "n"}
                                       << 2 << "needs --users";
        QTest::newRow("no catalogue") << backend << 2 << "exactly one of --catalogue FILE and --generate N";
        QTest::newRow("node without token") << QStringList{"--node-listen", "127.0.0.48"} << 2 << "--node-api-token-file";
        QTest::newRow("node option without node")
            << QStringList{"--echo-listen", "127.0.0.1:0", "--wg-interface", "wg0"} << 2 << "--wg-interface belongs to the node";
        // The value is joined with "=" so that its leading dash stays part of the value.
        QTest::newRow("interface name like an option")
            << QStringList{"--node-listen", "127.0.0.48", "--node-api-token-file", catalogue, "--wg-interface=-h"} << 2
            << "is not an interface name";
        QTest::newRow("unreadable catalogue") << backend + QStringList{"--catalogue", path("missing.json")} << 1
                                              << QStringLiteral("catalogue %1: cannot be read").arg(path("missing.json"));
        QTest::newRow("catalogue not JSON") << backend +
                                                   QStringList{"--catalogue", writeFile(path("broken.json"), "{\"servers\": [")}
                                            << 1 << "is not JSON";
        // This file is a bare array, while the next row wraps its list in an object under
        // "servers"; in both forms the message counts from servers[0].
        QTest::newRow("catalogue missing a key")
            << backend +
                   QStringList{
                       "--catalogue",
                       writeFile(
                           path("nodomain.json"),
                           "[{\"id\": 1, \"image\": \"\", \"name\": \"A\", \"platforms\": {\"android\": true, \"ios\": true, \"macos\": true, \"windows\": true},"
                           " \"type\": \"\", \"status\": 1, \"created_at\": \"2024-05-01T10:20:30Z\", \"sub_servers\": [{\"id\": 1, \"server_id\": 1,"
                           " \"name\": \"a\", \"status\": 1, \"vps_server\": {\"id\": 1, \"name\": \"n\", \"ip_address\": \"1.2.3.4\"}}]}]")}
            << 1 << "servers[0].sub_servers[0].vps_server: missing key \"domain\"";
        // 1.0 equals 1 in value, but the JSON library reads it as a floating-point number, and an
        // id written that way must be refused.
        QTest::newRow("catalogue with a fractional id")
            << backend + QStringList{"--catalogue", writeFile(path("fraction.json"), "{\"servers\": [{\"id\": 1.0}]}")} << 1
            << "servers[0]: \"id\" must be an integer";
        // The file needs some content: SQLite takes an empty file for a new, empty database,
        // whereas 4096 bytes of "x" lack its header.
        QTest::newRow("users file not SQLite")
            << QStringList{"--backend-listen", "127.0.0.1:0", "--users", writeFile(path("garbage.db"), QByteArray(4096, 'x')),
                           "--catalogue",      catalogue}
            << 1 << "is not a usable SQLite file";
        QTest::newRow("unreadable token file")
            << backend + QStringList{"--catalogue", catalogue, "--fallback-api-token-file", path("missing.token")} << 1
            << QStringLiteral("fallback API token file %1 cannot be read").arg(path("missing.token"));
        // A lone line break counts as empty, since token files may end with one.
        QTest::newRow("empty token file") << QStringList{"--node-listen", "127.0.0.48:0", "--node-api-token-file",
                                                         writeFile(path("empty.token"), "\n")}
                                          << 1 << "is empty";
        QTest::newRow("unreadable certificate")
            << backend + QStringList{"--catalogue", catalogue, "--tls-cert", path("none.pem"), "--tls-key", path("none.key")} << 1
            << QStringLiteral("TLS certificate %1 cannot be read").arg(path("none.pem"));
        // The file can be read but holds just "[]", so the complaint must be about its content and
        // not about reading it.
        QTest::newRow("certificate file without a certificate")
            << backend + QStringList{"--catalogue", catalogue, "--tls-cert", catalogue, "--tls-key", catalogue} << 1
            << "holds no PEM certificate";
    }

    void badStartsAreRefusedWithAClearLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        const DevBackendProcess::Outcome outcome = DevBackendProcess::run(arguments);
        // The text is checked before the exit code, so that a failure shows what the program
        // printed. It must also begin with the program's own name: a library warning ahead of the
        // message would fail the next check.
        QVERIFY2(outcome.errorOutput.contains(says), qPrintable(outcome.errorOutput));
        QVERIFY2(outcome.errorOutput.startsWith(QStringLiteral("lumivane-devbackend: ")), qPrintable(outcome.errorOutput));
        QCOMPARE(outcome.exitCode, exitCode);
    }

    void aPortInUseIsNamed()
    {
        // Holds a port picked by the system for as long as the test runs. Listening is enough to
        // make the program's own attempt fail; no connection has to be accepted.
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        const QString address = QStringLiteral("127.0.0.1:%1").arg(occupant.serverPort());
        const DevBackendProcess::Outcome outcome = DevBackendProcess::run({QStringLiteral("--echo-listen"), address});
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY2(
            outcome.errorOutput.contains(QStringLiteral("echo: cannot listen on %1: the port is already in use").arg(address)),
            qPrintable(outcome.errorOutput));
    }
};

// No window system is needed, but the main function still creates the application object that the
// event loop, and with it the HTTP requests, depend on.
QTEST_GUILESS_MAIN(TestDevBackendRoles)
#include "tst_devbackend_roles.moc"
