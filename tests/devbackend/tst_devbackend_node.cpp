// The node's provisioning interface: the API token, clients kept by name with their own keys and
// addresses, configurations by literal id, and peers added with wg from an argument list.
#include "devbackend_process.h"
#include "tests/support/files.h"

#include "app/core/http.h"

#include <QCoroTask>
#include <QFile>
#include <QStandardPaths>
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

// The default token of call(), so a test names a token just when it wants a different one or none.
const QByteArray kNodeToken = "0b9e7c1a-5d2f-4cde-8f00-123456789abc";

struct Answer
{
    int status = 0;
    Json body;
};

// A null token leaves the header out, while an empty one sends it without a value. A body that is
// not JSON becomes a discarded value instead of an exception.
Answer call(const QByteArray &method, const QString &url, const QByteArray &body = {}, const QByteArray &token = kNodeToken)
{
    HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (!token.isNull())
        headers.append({"X-API-Token", token});
    const HttpResponse response = QCoro::waitFor(httpRequest(method, QUrl(url), headers, body));
    return {response.status, Json::parse(response.body.toStdString(), nullptr, false)};
}

// The name goes through the JSON writer, which escapes quotes and control characters, so names
// that hold them arrive unchanged.
Answer registerClient(const DevBackendProcess &node, const std::string &name)
{
    return call("POST", node.url(QStringLiteral("node")) + QStringLiteral("/api/clients/generate"),
                QByteArray::fromStdString(Json{{"name", name}}.dump()));
}

// The id is put into the path as it is, so the caller does the percent-encoding. This lets a test
// choose the exact spelling sent.
Answer fetchConfig(const DevBackendProcess &node, const QString &encodedId)
{
    return call("GET", node.url(QStringLiteral("node")) + QStringLiteral("/api/clients/") + encodedId);
}

// "Section.Key" -> value of a wg-quick text.
QHash<QString, QString> parseConfig(const QString &text)
{
    // Keys are unique here: if a section and key come twice, as with two peers, the last value
    // stays.
    QHash<QString, QString> values;
    QString section;
    for (const QString &raw : text.split(u'\n')) {
        // The value is everything after the first equals sign, so the padding of a base64 key is
        // kept: "PublicKey = AbC=" under [Peer] gives "Peer.PublicKey" with the value "AbC=".
        const QString line = raw.trimmed();
        if (line.startsWith(u'['))
            section = line.mid(1, line.size() - 2);
        else if (line.contains(u'='))
            values.insert(section + u'.' + line.section(u'=', 0, 0).trimmed(), line.section(u'=', 1).trimmed());
    }
    return values;
}

// Derives the public key with the wg tool, independently of the program under test. The result is
// empty if wg cannot be run.
QString wgPublicKey(const QString &privateKey)
{
    QProcess wg;
    wg.start(QStringLiteral("wg"), {QStringLiteral("pubkey")});
    wg.write(privateKey.toLatin1() + '\n');
    // wg pubkey reads its input to the end, so the channel has to be closed before waiting for the
    // result.
    wg.closeWriteChannel();
    wg.waitForFinished(10000);
    return QString::fromLatin1(wg.readAllStandardOutput()).trimmed();
}

} // namespace

class TestDevBackendNode : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_tokenFile;

    // Port 0 lets the system choose the port of the interface; node.url() then tells which one it
    // is.
    QStringList nodeArguments(const QString &address) const
    {
        return {QStringLiteral("--node-listen"), address + QStringLiteral(":0"), QStringLiteral("--node-api-token-file"),
                m_tokenFile};
    }

private slots:
    void initTestCase() { m_tokenFile = writeFile(m_dir.path() + QStringLiteral("/node.token"), kNodeToken + '\n'); }

    // The wrong tokens are near misses: one differs in the last character, one is the first eight
    // characters, one has a character too many. A comparison that stopped at the shorter length
    // would accept some of them.
    void everyRequestNeedsTheApiToken_data()
    {
        QTest::addColumn<QByteArray>("token"); // null: no header
        QTest::addColumn<int>("status");
        QTest::newRow("no header") << QByteArray() << 401;
        QTest::newRow("empty") << QByteArray("") << 401;
        QTest::newRow("last character differs") << QByteArray("0b9e7c1a-5d2f-4cde-8f00-123456789abd") << 401;
        QTest::newRow("a prefix of it") << kNodeToken.left(8) << 401;
        QTest::newRow("longer") << kNodeToken + "0" << 401;
        QTest::newRow("the token") << kNodeToken << 201;
    }

    void everyRequestNeedsTheApiToken()
    {
        QFETCH(QByteArray, token);
        QFETCH(int, status);
        DevBackendProcess node;
        QVERIFY2(node.start(nodeArguments(QStringLiteral("127.0.0.41"))), qPrintable(node.errorOutput()));
        const QString base = node.url(QStringLiteral("node"));
        QCOMPARE(call("POST", base + QStringLiteral("/api/clients/generate"), "{\"name\": \"a_windows\"}", token).status, status);
        // With the right token the client was just created, so reading it gives 200. With a wrong
        // one it does not exist, yet the answer has to be 401 and not 404, so the token is judged
        // before the client is looked up.
        QCOMPARE(call("GET", base + QStringLiteral("/api/clients/a_windows"), {}, token).status, status == 201 ? 200 : 401);
    }

    void clientsAreKeptByNameWithTheirOwnKeysAndAddresses()
    {
        DevBackendProcess node;
        QVERIFY2(node.start(nodeArguments(QStringLiteral("127.0.0.42"))), qPrintable(node.errorOutput()));

        const Answer first = registerClient(node, "Ann-Lee_windows");
        QCOMPARE(first.status, 201);
        JSON_COMPARE(first.body["client"]["address"], Json("10.7.0.2/32"));
        const Answer again = registerClient(node, "Ann-Lee_windows");
        // Registering a known name again answers 200 instead of 201 and returns the same record,
        // keys and address included.
        QCOMPARE(again.status, 200);
        JSON_COMPARE(again.body["client"], first.body["client"]);
        const Answer second = registerClient(node, "Bob_windows");
        JSON_COMPARE(second.body["client"]["address"], Json("10.7.0.3/32"));

        const Answer fetched = fetchConfig(node, QStringLiteral("Ann-Lee_windows"));
        QCOMPARE(fetched.status, 200);
        const QHash<QString, QString> config = parseConfig(QString::fromStdString(fetched.body["config"].get<std::string>()));
        // The client's own configuration gives the address with the network's /24, unlike the /32
        // in the registration record.
        QCOMPARE(config.value(QStringLiteral("Interface.Address")), QStringLiteral("10.7.0.2/24"));
        QCOMPARE(config.value(QStringLiteral("Peer.PublicKey")), node.nodePublicKey());
        // The host is the address the node listens on. No WireGuard interface is named here, and
        // the port expected is 51820; the last test names one and expects that interface's port.
        QCOMPARE(config.value(QStringLiteral("Peer.Endpoint")), QStringLiteral("127.0.0.42:51820"));
        QCOMPARE(config.value(QStringLiteral("Peer.AllowedIPs")), QStringLiteral("0.0.0.0/0"));
        // The private key handed out belongs to the public key the node registered.
        if (QStandardPaths::findExecutable(QStringLiteral("wg")).isEmpty())
            QSKIP("wg (wireguard-tools) is needed to check the key pair independently");
        // Reached just when wg is installed. The checks above have run by then, so a skip leaves
        // out the key comparison alone.
        QCOMPARE(wgPublicKey(config.value(QStringLiteral("Interface.PrivateKey"))),
                 QString::fromStdString(first.body["client"]["public_key"].get<std::string>()));
        QVERIFY(node.nodePublicKey() != config.value(QStringLiteral("Interface.PrivateKey")));
    }

    // An id is percent-decoded once and then has to equal the name exactly. %2D is a dash, so the
    // second row matches, while %20 is a space and does not. An encoded slash has to count as part
    // of the name and not shorten it to the registered one.
    void configurationIdsAreMatchedLiterally_data()
    {
        QTest::addColumn<QString>("encodedId");
        QTest::addColumn<int>("status");
        QTest::newRow("as registered") << "Ann-Lee_windows" << 200;
        QTest::newRow("percent-encoded letters") << "Ann%2DLee_windows" << 200;
        QTest::newRow("space instead of dash") << "Ann%20Lee_windows" << 404;
        QTest::newRow("other case") << "ann-lee_windows" << 404;
        QTest::newRow("encoded slash") << "Ann-Lee_windows%2Fx" << 404;
        QTest::newRow("deeper path") << "Ann-Lee_windows/x" << 404;
        QTest::newRow("unknown") << "Nobody_windows" << 404;
    }

    void configurationIdsAreMatchedLiterally()
    {
        QFETCH(QString, encodedId);
        QFETCH(int, status);
        DevBackendProcess node;
        QVERIFY2(node.start(nodeArguments(QStringLiteral("127.0.0.43"))), qPrintable(node.errorOutput()));
        QCOMPARE(registerClient(node, "Ann-Lee_windows").status, 201);
        const Answer answer = fetchConfig(node, encodedId);
        QCOMPARE(answer.status, status);
        // contains() is false for a value that is not an object, so this also holds when an error
        // answer has no JSON body.
        QCOMPARE(answer.body.contains("config"), status == 200);
    }

    // Expects 400 when no name can be read as text from the body, and 422 when there is one but it
    // is not acceptable.
    void badRegistrationsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("not JSON") << QByteArray("name=a") << 400;
        QTest::newRow("no name") << QByteArray("{}") << 400;
        QTest::newRow("name not text") << QByteArray("{\"name\": 7}") << 400;
        QTest::newRow("empty name") << QByteArray("{\"name\": \"\"}") << 422;
        QTest::newRow("slash in name") << QByteArray("{\"name\": \"a/b\"}") << 422;
        // The doubled backslash sends the JSON escape for a newline, so the body is valid JSON and
        // it is the decoded name that is refused.
        QTest::newRow("control character") << QByteArray("{\"name\": \"a\\nb\"}") << 422;
    }

    void badRegistrationsAreRefused()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        DevBackendProcess node;
        QVERIFY2(node.start(nodeArguments(QStringLiteral("127.0.0.44"))), qPrintable(node.errorOutput()));
        QCOMPARE(call("POST", node.url(QStringLiteral("node")) + QStringLiteral("/api/clients/generate"), body).status, status);
    }

    void addressesRunOut()
    {
        DevBackendProcess node;
        QVERIFY2(node.start(nodeArguments(QStringLiteral("127.0.0.45")) +
                            QStringList{QStringLiteral("--tunnel-network"), QStringLiteral("10.9.0.0/29")}),
                 qPrintable(node.errorOutput()));
        for (int host = 2; host <= 6; ++host)
            JSON_COMPARE(registerClient(node, "c" + std::to_string(host)).body["client"]["address"],
                         Json("10.9.0." + std::to_string(host) + "/32"));
        // The sixth new name finds no address left and gets 503, while a name already registered
        // keeps its address and is still answered with 200.
        QCOMPARE(registerClient(node, "one-too-many").status, 503);
        QCOMPARE(registerClient(node, "c2").status, 200);
    }

    // The node runs with a script named wg ahead of the real tool, and the script's log shows
    // exactly what it was called with. The test first makes adding a peer fail and checks that
    // nothing is kept, then lets it succeed with the same name.
    void peersAreAddedWithWgFromAnArgumentList()
    {
        // A stand-in for wg on the program's PATH: records its arguments, answers for an interface
        // whose existing peer holds 10.7.0.2, and fails "set" while a marker file exists.
        const QString bin = m_dir.path() + QStringLiteral("/bin");
        QDir().mkpath(bin);
        const QString log = m_dir.path() + QStringLiteral("/wg.log");
        const QString failMarker = m_dir.path() + QStringLiteral("/wg.fail");
        // A WireGuard key is 32 bytes long and written in base64, so this has the right form and
        // is easy to recognise in the answers.
        const QString interfaceKey = QString::fromLatin1(QByteArray(32, '\x07').toBase64());
        // Each argument is logged on a line of its own and each call ends with a "--" line, so
        // argument boundaries stay visible. The case looks at the first and third arguments: "wg
        // show wgtest0 listen-port" matches 'show listen-port', with the interface name between
        // them ignored.
        writeFile(bin + QStringLiteral("/wg"),
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" >> \"$WG_LOG\"; echo -- >> \"$WG_LOG\"\n"
                  "case \"$1 $3\" in\n"
                  "  'show public-key') echo '" +
                      interfaceKey.toLatin1() +
                      "' ;;\n"
                      "  'show listen-port') echo 51999 ;;\n"
                      "  'show allowed-ips') printf 'AAAA\\t10.7.0.2/32\\n' ;;\n"
                      "  'set peer') if [ -e \"$WG_FAIL\" ]; then echo 'Unable to modify interface' >&2; exit 1; fi ;;\n"
                      "esac\n");
        // Without the execute permission the search along PATH would pass over the script.
        QFile::setPermissions(bin + QStringLiteral("/wg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Put in front of the existing PATH, so the script is found before an installed wg and
        // still has the usual shell tools. It inherits the two variables below through the node.
        environment.insert(QStringLiteral("PATH"), bin + u':' + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("WG_LOG"), log);
        environment.insert(QStringLiteral("WG_FAIL"), failMarker);

        DevBackendProcess node;
        QVERIFY2(node.start(nodeArguments(QStringLiteral("127.0.0.46")) +
                                QStringList{QStringLiteral("--wg-interface"), QStringLiteral("wgtest0")},
                            environment),
                 qPrintable(node.errorOutput()));
        QCOMPARE(node.nodePublicKey(), interfaceKey);
        // Drops the calls made during start-up, so the count below covers the two registrations
        // alone.
        QFile::remove(log);

        writeFile(failMarker, "");
        // Full of characters that a shell would act on. The name has to be handled as plain text
        // throughout.
        const std::string name = "Eve_windows; touch x $(id) `id` '\"";
        QCOMPARE(registerClient(node, name).status, 500);
        // After the failed call the client must not exist, or a configuration would be handed out
        // for a peer the interface does not know.
        QCOMPARE(fetchConfig(node, QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(name)))).status, 404);
        QFile::remove(failMarker);

        const Answer added = registerClient(node, name);
        QCOMPARE(added.status, 201);
        JSON_COMPARE(added.body["client"]["address"], Json("10.7.0.3/32"));
        QFile recorded(log);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        const QStringList calls = QString::fromUtf8(recorded.readAll()).split(QStringLiteral("--\n"), Qt::SkipEmptyParts);
        // One call failed and one succeeded. Index 1 is the successful one, whose key and address
        // are compared below.
        QCOMPARE(calls.size(), 2);
        const QString publicKey = QString::fromStdString(added.body["client"]["public_key"].get<std::string>());
        // One line for each argument: the key and the address arrive whole, and the client's name
        // is not among them.
        QCOMPARE(calls[1], QStringLiteral("set\nwgtest0\npeer\n%1\nallowed-ips\n10.7.0.3/32\n").arg(publicKey));

        const QHash<QString, QString> config = parseConfig(
            QString::fromStdString(fetchConfig(node, QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(name))))
                                       .body["config"]
                                       .get<std::string>()));
        QCOMPARE(config.value(QStringLiteral("Peer.PublicKey")), interfaceKey);
        // The port is the one the script reports for the interface, not the 51820 expected without
        // one.
        QCOMPARE(config.value(QStringLiteral("Peer.Endpoint")), QStringLiteral("127.0.0.46:51999"));
    }
};

QTEST_GUILESS_MAIN(TestDevBackendNode)
#include "tst_devbackend_node.moc"
