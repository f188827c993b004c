// This device as a client on a node, its WireGuard configuration, and the fallback configuration.
#include "app/core/settings.h"
#include "app/provider/main_provider.h"
#include "app/storage/preferences_store.h"

#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/test_home.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_http_server.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>

using namespace lumivane;
using lumivane::test::j;
using lumivane::test::LogCapture;
using lumivane::test::loopbackAddress;
using lumivane::test::RecordedRequest;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;

namespace {

// The node of these tests, on a loopback address of this process's own and the nodes' port.
const QString kNode = loopbackAddress(2);
// Port 5000 matches the port World listens on, so a URL built here reaches the test node.
const QString kNodeBaseUrl = QStringLiteral("http://%1:5000").arg(kNode);
// Nothing listens here.
const QString kSilentNode = loopbackAddress(9);

// Goes into the settings in initTestCase and is expected back as the x-api-token header of
// requests to the node.
const QString kNodeToken = QStringLiteral("3f0c2a8e-5b1d-4c7a-9e62-0d4f8b1a7c35");
const QString kFallbackPrivateKey = QStringLiteral("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
const QString kFallbackPeerKey = QStringLiteral("ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=");
// Appears only inside node answers, never in the settings, so finding it in the log means that an
// answer was logged unmasked.
const QString kSecretKey = QStringLiteral("c2AewkX6WUPbkUKhgIJzi5I5DD8fpD0pz0KncF0dblF=");

// Builds the expected fallback text, which the tests compare character by character, so a change
// of spacing or line order in the provider fails here. The host appears in the Endpoint line
// alone; everything else is fixed or comes from the two fallback keys.
QString fallbackFor(const QString &host)
{
    return "[Interface]\nPrivateKey = " + kFallbackPrivateKey +
           "\nAddress = 10.7.0.2/24\nDNS = 1.1.1.1, 8.8.8.8\n\n"
           "[Peer]\nPublicKey = " +
           kFallbackPeerKey + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + host + ":51820\nPersistentKeepalive = 25\n";
}

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Keeps just the three headers these tests look at, since an HTTP client adds others of its own.
// Names are lowered because HTTP header names ignore case. Arrival order and repeats survive, so a
// header sent twice makes the comparison with kNodeHeaders fail.
Headers nodeHeadersOf(const RecordedRequest &request)
{
    Headers picked;
    for (const auto &header : request.headers) {
        const QByteArray name = header.first.toLower();
        if (name == "content-type" || name == "accept" || name == "x-api-token")
            picked.append({name, header.second});
    }
    return picked;
}

// Compared as a list, so the order counts: content type, accept, then token.
const Headers kNodeHeaders{
    {"content-type", "application/json"}, {"accept", "application/json"}, {"x-api-token", kNodeToken.toUtf8()}};

// One test's world: empty stores, a node, a provider, the log.
struct World
{
    // Members are built from top to bottom and destroyed in reverse. The home is therefore in
    // place before the provider exists and outlives it, and the log already listens while the
    // provider starts.
    TestHome home;
    LogCapture log;
    TestHttpServer node;
    MainProvider provider;

    // Needs port 5000 to be free on kNode, because the tests build their URLs from that fixed
    // port.
    World()
    {
        QVERIFY2(node.listen(QHostAddress(kNode), 5000), qPrintable("the test node cannot listen at " + kNodeBaseUrl));
        // The provider's own start-up lines are not what these tests look at.
        QCoreApplication::processEvents();
        // Several tests compare log lines from index 0, so the log must start empty when the test
        // makes its first call.
        log.clear();
    }

    // Writes as the application would, through the shared preferences store. Both steps are
    // asynchronous; waitFor runs the event loop until each is done, so the value is there before
    // the provider is called.
    void store(const QString &key, const QString &value)
    {
        PreferencesStore *preferences = QCoro::waitFor(PreferencesStore::instance());
        QCoro::waitFor(preferences->setString(key, value));
    }
    // Opens the document store before reading it. An empty optional means that nothing is stored
    // under the key, which is how the tests prove that a configuration was not saved.
    std::optional<Json> document(const QString &key)
    {
        QCoro::waitFor(DocumentStore::instance().open());
        return DocumentStore::instance().read(key);
    }
    // Looks for the text anywhere in a line, so it serves for checks of presence as well as of
    // absence.
    bool logMentions(const QString &text) const
    {
        for (const QString &line : log.lines())
            if (line.contains(text))
                return true;
        return false;
    }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot with a partner ending in _data once per row
// of that partner. Most tests build a fresh World, store a user name, script the node's answer,
// wait for one provider call, then check the result, the recorded request, the log and the stored
// documents. The settings are the one thing set for the whole run.
class TestProvisioning : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test. The settings set here serve the whole process, so a test
    // that changes them has to put them back.
    void initTestCase()
    {
        Settings values = Settings::defaults();
        values.nodeApiToken = kNodeToken;
        values.fallbackPrivateKey = kFallbackPrivateKey;
        values.fallbackPeerPublicKey = kFallbackPeerKey;
        setSettingsForTesting(values);
    }

    // The result follows the body and not the status: a 500 with JSON counts as registered, a 201
    // with an empty body does not. As the first row shows, j turns single quotes into the double
    // quotes of JSON.
    void registrationAsksTheNodeAndCountsAnyJsonAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("created") << 200 << j("{'name':'Ann-Lee_windows'}") << true
                                 << "Second response body: {\"name\":\"Ann-Lee_windows\"}";
        QTest::newRow("rejected with JSON") << 500 << j("{'error':'exists'}") << true
                                            << "Second response body: {\"error\":\"exists\"}";
        // The expected line stops after the colon because the text of the parse error follows it;
        // the test compares just the start.
        QTest::newRow("not JSON") << 200 << QByteArray("<html>busy</html>") << false
                                  << "❌ Exception during registration on " + kNodeBaseUrl + ": ";
        QTest::newRow("empty body") << 201 << QByteArray() << false
                                    << "❌ Exception during registration on " + kNodeBaseUrl + ": ";
    }

    void registrationAsksTheNodeAndCountsAnyJsonAnswer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, result);
        QFETCH(QString, lastLine);
        World w;
        // The blank becomes a hyphen and a suffix is added, so "Ann Lee" must reach the node as
        // "Ann-Lee_windows".
        w.store("name", "Ann Lee");
        // A password has to be stored for registration to go ahead, yet it must show up neither in
        // the request body nor in the log. This value is distinctive enough to search for.
        w.store("pass", "not-sent-to-nodes");
        w.node.route("POST", "/api/clients/generate", ScriptedResponse::json(status, body));

        QCOMPARE(QCoro::waitFor(w.provider.pleaseRegisterUserInVPS(kNodeBaseUrl)), result);

        // Exactly one request: even an answer that cannot be parsed leads to no second attempt.
        QCOMPARE(w.node.requests().size(), 1);
        const RecordedRequest &request = w.node.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/clients/generate"));
        QCOMPARE(request.body, j("{'name':'Ann-Lee_windows'}"));
        QCOMPARE(nodeHeadersOf(request), kNodeHeaders);
        const QStringList expected{"🔵 Registering user in VPS server: " + kNodeBaseUrl,
                                   "🔵 Registering user in VPS server: " + kNodeBaseUrl, "name1: Ann-Lee_windows",
                                   "Second response status: " + QString::fromUtf8(body)};
        // The first four lines are compared whole and in order. The last line is checked by its
        // start, since an error text may end it.
        QCOMPARE(w.log.lines().mid(0, 4), expected);
        QVERIFY2(w.log.lines().last().startsWith(lastLine), qPrintable(w.log.lines().last()));
        QVERIFY(!w.logMentions("not-sent-to-nodes"));
    }

    // A null text means that the key is never stored, which differs from storing an empty one.
    void registrationNeedsNameAndPassword_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("pass");
        QTest::newRow("no pass") << "Ann" << QString();
        QTest::newRow("no name") << QString() << "secret";
    }

    void registrationNeedsNameAndPassword()
    {
        QFETCH(QString, name);
        QFETCH(QString, pass);
        World w;
        if (!name.isNull())
            w.store("name", name);
        if (!pass.isNull())
            w.store("pass", pass);
        // The node would answer with valid JSON, which counts as success. A false result can
        // therefore come only from the check made before any request.
        w.node.route("POST", "/api/clients/generate", ScriptedResponse::json(200, "{}"));

        QCOMPARE(QCoro::waitFor(w.provider.pleaseRegisterUserInVPS(kNodeBaseUrl)), false);
        QVERIFY(w.node.requests().isEmpty());
        QCOMPARE(w.log.lines().last(), QStringLiteral("❌ Name or password is missing"));
    }

    // A refused connection ends in false and in the same log line as an answer that is not JSON;
    // no exception reaches the caller. The World's own node is listening, but on another address.
    void registrationWithoutANodeIsFalse()
    {
        World w;
        w.store("name", "Ann");
        w.store("pass", "secret");
        const QString silent = "http://" + kSilentNode + ":5000";
        QCOMPARE(QCoro::waitFor(w.provider.pleaseRegisterUserInVPS(silent)), false);
        QVERIFY(w.log.lines().last().startsWith("❌ Exception during registration on " + silent + ": "));
    }

    // The rows fall into three groups. A 200 with a usable text returns that text; a 200 without
    // one returns the fallback and stores it; any other status tried here returns nothing and
    // stores nothing.
    void configurationFromTheNodeAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // null: nothing
        QTest::addColumn<bool>("fallbackStored");
        QTest::addColumn<QString>("logLine");

        const QString fallback = fallbackFor(kNode);
        // The doubled backslash leaves an escape for the JSON parser, so the returned text has
        // real line breaks. Unknown members such as "other" are ignored.
        QTest::newRow("config") << 200 << j("{'config':'[Interface]\\nAddress = 10.8.0.5/24\\n','other':1}")
                                << "[Interface]\nAddress = 10.8.0.5/24\n"
                                << false << "✅ WireGuard config saved successfully";
        QTest::newRow("configuration") << 200 << j("{'configuration':'A'}") << "A" << false
                                       << "✅ WireGuard config (alternative format) saved successfully";
        // A null counts as absent here, so the search moves on to the next name.
        QTest::newRow("configuration null, wireguard_config")
            << 200 << j("{'configuration':null,'wireguard_config':'W'}") << "W" << false
            << "✅ WireGuard config (alternative format) saved successfully";
        QTest::newRow("only wireguard_config") << 200 << j("{'wireguard_config':'W'}") << "W" << false
                                               << "✅ WireGuard config (alternative format) saved successfully";
        // The order of members in the answer does not matter: "configuration" is preferred even
        // when it comes second.
        QTest::newRow("configuration wins") << 200 << j("{'wireguard_config':'W','configuration':'C'}") << "C" << false
                                            << "✅ WireGuard config (alternative format) saved successfully";
        QTest::newRow("no configuration") << 200 << j("{}") << fallback << true
                                          << "❌ Response doesn't contain WireGuard configuration";
        // A "config" of the wrong type is a parse error that names the key, unlike the empty
        // object above, which merely lacks a configuration. Both end in the fallback.
        QTest::newRow("config not a text") << 200 << j("{'config':42}") << fallback << true
                                           << "❌ Failed to parse WireGuard config response: \"config\" is not a text";
        // With both null the message names "wireguard_config", the last name tried.
        QTest::newRow("both null") << 200 << j("{'configuration':null,'wireguard_config':null}") << fallback << true
                                   << "❌ Failed to parse WireGuard config response: \"wireguard_config\" is not a text";
        QTest::newRow("not an object") << 200 << j("['config']") << fallback << true
                                       << "❌ Failed to parse WireGuard config response: the answer is not a JSON object";
        QTest::newRow("not JSON") << 200 << QByteArray("[Interface]") << fallback << true
                                  << "❌ Failed to parse WireGuard config response: ";
        // The body holds a usable configuration, but the status decides first, so it is not
        // returned.
        QTest::newRow("not found") << 404 << j("{'config':'X'}") << QString() << false
                                   << "⚠️ Config request failed with status: 404";
        QTest::newRow("server error") << 500 << j("{}") << QString() << false << "⚠️ Config request failed with status: 500";
    }

    void configurationFromTheNodeAnswer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(bool, fallbackStored);
        QFETCH(QString, logLine);
        World w;
        w.store("name", "Ann Lee");
        // The route takes any path, so a wrongly built one still gets an answer and shows up in
        // the comparison of targets below.
        w.node.route("GET", "*", ScriptedResponse::json(status, body));

        const std::optional<QString> config = QCoro::waitFor(w.provider.getSelectedWireguardVPNConfig(kNode));

        // Expected is tested for null and not for empty, because null is what stands for no result
        // in the rows.
        QCOMPARE(config.has_value(), !expected.isNull());
        if (config)
            QCOMPARE(*config, expected);
        QCOMPARE(w.node.requests().size(), 1);
        const RecordedRequest &request = w.node.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        // Here the blank is percent-encoded, whereas registration replaces it with a hyphen. The
        // two calls build different identifiers from the same name.
        QCOMPARE(request.target, QByteArray("/api/clients/Ann%20Lee_windows"));
        QCOMPARE(nodeHeadersOf(request), kNodeHeaders);
        const QStringList start{"Getting WireGuard config for server: " + kNode,
                                "[Snackbar disabled] Getting WireGuard config: Requesting config from " + kNode,
                                "Name: Ann Lee",
                                "🔄 Registering WireGuard client with ID: Ann Lee_windows",
                                "🔄 Trying to get WireGuard config",
                                "🔄 WireGuard config response: " + QString::fromUtf8(body)};
        QCOMPARE(w.log.lines().mid(0, 6), start);
        // More lines may follow the one looked for, so it is searched for at any position. On
        // failure the whole log is printed.
        QVERIFY2(
            std::any_of(w.log.lines().cbegin(), w.log.lines().cend(), [&](const QString &l) { return l.startsWith(logLine); }),
            qPrintable(w.log.lines().join('\n')));
        QCOMPARE(w.logMentions("⚠️ Using fallback WireGuard configuration"), fallbackStored);
        if (status != 200)
            QCOMPARE(w.log.lines().last(), QStringLiteral("❌ All WireGuard config endpoints failed"));

        if (fallbackStored) {
            // The fallback is stored together with the server it belongs to, as the bare address
            // passed in and not as a base URL.
            QCOMPARE(w.document("current_wireguard_config"), std::optional<Json>(expected.toStdString()));
            QCOMPARE(w.document("current_wireguard_server_url"), std::optional<Json>(kNode.toStdString()));
        } else {
            // This also covers the rows where the node delivered a configuration: the call returns
            // it but writes neither of these two documents.
            QVERIFY(!w.document("current_wireguard_config"));
            QVERIFY(!w.document("current_wireguard_server_url"));
        }
    }

    // The name goes into the URL path, so its reserved characters must be encoded. A raw "?" would
    // start a query and a raw "#" would cut the rest off. In "../../admin" the dots stay, but the
    // encoded slashes keep it one segment. "ë" becomes its two UTF-8 bytes, %C3%AB.
    void theClientIdIsOnePathSegment_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("slash and query") << "a/b?c#d" << QByteArray("/api/clients/a%2Fb%3Fc%23d_windows");
        QTest::newRow("dot segment") << "../../admin" << QByteArray("/api/clients/..%2F..%2Fadmin_windows");
        QTest::newRow("percent and accent") << "100% Zoë" << QByteArray("/api/clients/100%25%20Zo%C3%AB_windows");
    }

    void theClientIdIsOnePathSegment()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, target);
        World w;
        w.store("name", name);
        w.node.route("GET", "*", ScriptedResponse::json(200, j("{'config':'C'}")));
        QCOMPARE(QCoro::waitFor(w.provider.getSelectedWireguardVPNConfig(kNode)), std::optional<QString>("C"));
        QCOMPARE(w.node.requests().size(), 1);
        QCOMPARE(w.node.requests().first().target, target);
    }

    // An empty name and a missing one must behave alike.
    void noUserNameMeansNoRequest_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        QTest::newRow("missing") << QString();
    }

    void noUserNameMeansNoRequest()
    {
        QFETCH(QString, name);
        World w;
        if (!name.isNull())
            w.store("name", name);
        // A usable answer is ready, so an empty result shows that the provider stopped before
        // asking.
        w.node.route("GET", "*", ScriptedResponse::json(200, j("{'config':'C'}")));
        QCOMPARE(QCoro::waitFor(w.provider.getSelectedWireguardVPNConfig(kNode)), std::nullopt);
        QVERIFY(w.node.requests().isEmpty());
        const QStringList tail{"Name: ", "[Snackbar disabled] Getting WireGuard config: UUser not found",
                               "❌ No user name found in storage"};
        QCOMPARE(w.log.lines().mid(w.log.lines().size() - 3), tail);
    }

    // Unlike a 200 without a configuration, a node that cannot be reached yields no fallback. The
    // log must hold the endpoint error but no response line.
    void anUnreachableNodeGivesNothing()
    {
        World w;
        w.store("name", "Ann");
        QCOMPARE(QCoro::waitFor(w.provider.getSelectedWireguardVPNConfig(kSilentNode)), std::nullopt);
        QVERIFY(w.logMentions("⚠️ Error with config endpoint "));
        QVERIFY(w.logMentions("[Snackbar disabled] Config Endpoint Error: Error: "));
        QVERIFY(!w.logMentions("🔄 WireGuard config response: "));
        QCOMPARE(w.log.lines().last(), QStringLiteral("❌ All WireGuard config endpoints failed"));
        QVERIFY(!w.document("current_wireguard_config"));
    }

    // The answer "{}" leads to the fallback, but a fallback that could not be saved is not handed
    // out either: the caller gets nothing and the log ends with the error.
    void aFallbackThatCannotBeStoredGivesNothing()
    {
        World w;
        w.store("name", "Ann");
        w.node.route("GET", "*", ScriptedResponse::json(200, "{}"));
        // Opened while the path is still usable, so that the step that fails later is the write.
        QCoro::waitFor(DocumentStore::instance().open());
        // A folder in the file's place: every write of the document store fails.
        const QString file = storageDirectory() + "/documents.json";
        // A folder cannot be made where a file of the same name exists, so a file already there
        // has to go first.
        QFile::remove(file);
        QVERIFY(QDir().mkpath(file));
        QCOMPARE(QCoro::waitFor(w.provider.getSelectedWireguardVPNConfig(kNode)), std::nullopt);
        QVERIFY2(w.log.lines().last().startsWith("Error getting WireGuard config: "), qPrintable(w.log.lines().last()));
    }

    void theFallbackConfiguration_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("host");
        QTest::newRow("bare domain") << "node1.example.net"
                                     << "node1.example.net";
        QTest::newRow("base URL") << "http://node1.example.net:5000"
                                  << "node1.example.net";
        QTest::newRow("address") << "10.20.30.40"
                                 << "10.20.30.40";
    }

    void theFallbackConfiguration()
    {
        QFETCH(QString, server);
        QFETCH(QString, host);
        MainProvider provider;
        QCOMPARE(provider.generateStaticWireGuardConfig(server), fallbackFor(host));
    }

    // The host is written into a configuration line, so a line break in it would begin a new line,
    // such as the PostUp in the first row. A port without a scheme is refused, although a full
    // base URL may carry one. The long label has 4 + 110 = 114 characters, and DNS allows 63.
    void aDomainThatIsNotAHostNameMakesNoFallback_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("new line") << "node.example\nPostUp = touch /tmp/x";
        QTest::newRow("carriage return") << "node.example\rDNS = 6.6.6.6";
        QTest::newRow("space") << "node example";
        QTest::newRow("equals") << "a=b";
        QTest::newRow("bracket") << "[Peer]";
        QTest::newRow("IPv6 literal") << "[::1]";
        QTest::newRow("port") << "node.example:51821";
        QTest::newRow("empty") << "";
        QTest::newRow("only a scheme") << "http://";
        // Host names the tunnel daemon would refuse as an endpoint.
        QTest::newRow("label over 63 characters") << "frA1.node" + QString(110, u'd') + ".est";
        QTest::newRow("underscore") << "node_1.example";
        QTest::newRow("leading hyphen") << "-node.example";
        QTest::newRow("empty label") << "node..example";
    }

    void aDomainThatIsNotAHostNameMakesNoFallback()
    {
        QFETCH(QString, server);
        LogCapture log;
        MainProvider provider;
        QCOMPARE(provider.generateStaticWireGuardConfig(server), QString());
        QVERIFY(log.lines().last().startsWith("❌ Fallback WireGuard configuration refused: the node domain \""));
        // The message quotes the refused domain, so its line breaks must not get into the log
        // line.
        QVERIFY(!log.lines().last().contains('\n') && !log.lines().last().contains('\r'));
    }

    // In a URL, the part before "@" is user information, so "x=y@" plus the address still reaches
    // the node. As a host name the same text is refused for its "=". One request is therefore
    // recorded, yet nothing is returned or stored.
    void aFallbackWithABadDomainIsNotStored()
    {
        World w;
        w.store("name", "Ann");
        w.node.route("GET", "*", ScriptedResponse::json(200, "{}"));
        // The node answers, but its catalogue domain could not go into a configuration line.
        QCOMPARE(QCoro::waitFor(w.provider.getSelectedWireguardVPNConfig("x=y@" + kNode)), std::nullopt);
        QCOMPARE(w.node.requests().size(), 1);
        QVERIFY(w.logMentions("❌ Fallback WireGuard configuration refused"));
        QVERIFY(!w.document("current_wireguard_config"));
    }

    // Clears one of the two keys, which is enough to make the fallback unavailable.
    void unsetFallbackKeysMakeNoFallback()
    {
        LogCapture log;
        MainProvider provider;
        Settings values = settings();
        values.fallbackPrivateKey.clear();
        setSettingsForTesting(values);
        const QString config = provider.generateStaticWireGuardConfig("node.example");
        // The key is put back before the checks, because a failing check leaves the function at
        // once and later tests would run without the key.
        values.fallbackPrivateKey = kFallbackPrivateKey;
        setSettingsForTesting(values);
        QCOMPARE(config, QString());
        QVERIFY(log.lines().last().startsWith("❌ Fallback WireGuard configuration unavailable"));
    }

    // The rows vary where a key can stand: after a line break within a text, at the very start of
    // one, without blanks around "=", as a JSON member in either spelling style, and nested with
    // Windows line ends.
    void keysAndTokensInNodeAnswersAreNotLogged_data()
    {
        QTest::addColumn<QByteArray>("body");
        const QByteArray key = kSecretKey.toUtf8();
        QTest::newRow("config") << j("{'config':'[Interface]\\nPrivateKey = " + key +
                                     "\\nAddress = 10.7.0.9/24\\n\\n[Peer]\\n"
                                     "PresharedKey = " +
                                     key + "\\nPublicKey = " + kFallbackPeerKey.toUtf8() + "\\n'}");
        QTest::newRow("key first") << j("{'configuration':'PrivateKey=" + key + "'}");
        QTest::newRow("members") << j("{'private_key':'" + key + "','presharedKey':'" + key + "','token':'" + key + "'}");
        QTest::newRow("nested") << j("{'client':{'api_token':'" + key +
                                     "','wireguard_config':'[Interface]\\r\\nPrivateKey = " + key + "\\r\\n'}}");
    }

    void keysAndTokensInNodeAnswersAreNotLogged()
    {
        QFETCH(QByteArray, body);
        World w;
        w.store("name", "Ann");
        w.store("pass", "p");
        w.node.route("GET", "*", ScriptedResponse::json(200, body));
        w.node.route("POST", "/api/clients/generate", ScriptedResponse::json(200, body));
        // The results do not matter here; both calls are made because each logs the body it
        // receives.
        QCoro::waitFor(w.provider.pleaseRegisterUserInVPS(kNodeBaseUrl));
        QCoro::waitFor(w.provider.getSelectedWireguardVPNConfig(kNode));
        // These lines must still be logged, with a mark in place of the key. Otherwise the absence
        // checks below would pass just because nothing was written.
        QVERIFY(w.logMentions("Second response body: "));
        QVERIFY(w.logMentions("🔄 WireGuard config response: "));
        QVERIFY(w.logMentions("[redacted]"));
        QVERIFY2(!w.logMentions(kSecretKey), qPrintable(w.log.lines().join('\n')));
        // Catches a key that is cut short instead of masked: its first 20 characters must be
        // missing as well.
        QVERIFY(!w.logMentions(kSecretKey.left(20)));
        QVERIFY(!w.logMentions(kNodeToken));
    }
};

// Gives the tests a QCoreApplication without a GUI, whose event loop the network and waitFor need.
// The moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestProvisioning)
#include "tst_provisioning.moc"
