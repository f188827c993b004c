// Requests to peers: only whole answers count, no peer holds a request open for ever, and
// redirects are followed only where they keep the request and its credentials safe.
#include "app/core/http.h"
#include "app/core/settings.h"

#include "tests/support/files.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_http_server.h"

#include <QCoroTask>
#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QTest>

using namespace lumivane;
using namespace std::chrono_literals;
using lumivane::test::readFile;
using lumivane::test::RecordedRequest;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestCertificateAuthority;
using lumivane::test::TestHttpServer;

// Drives httpRequest and the shared network manager against three local servers: two plain http
// origins and one https server whose CA is added to the settings. initTestCase lays out fixed
// routes once, in an order that matters, because redirect targets carry ports known only after
// listening. Each data row then sends one request and compares the HttpResponse with what the
// servers recorded. The servers are shared by the tests, so redirects() clears the recorded
// requests first and onlyWholeAnswersCount() sets its own route anew. The last test follows a
// manager's lifetime with weak pointers.
class TestHttp : public QObject
{
    Q_OBJECT

    TestHttpServer m_server;
    TestHttpServer m_other; // another origin: same host, another port
    // Holds the CA and certificate files. It is a member because the settings refer to the CA by
    // path, and the files must still be there when the client reads them at its first request.
    QTemporaryDir m_dir;
    QHttpServer m_secure; // https, with a certificate of a CA the client trusts
    // Stays 0 until startSecureServer has a listening socket, so secureBaseUrl() is of use only
    // after that.
    quint16 m_securePort = 0;
    // Overwritten by each https request and filled with headers only; method, path and body stay
    // empty.
    RecordedRequest m_lastSecureRequest;

    QUrl url(const QByteArray &path) const { return QUrl(m_server.baseUrl() + QString::fromUtf8(path)); }
    // The literal address matches the name the certificate is issued for. With "localhost" here
    // the host name check of TLS would have nothing to match.
    QString secureBaseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_securePort); }

    // Builds a CA, makes the client trust it through the settings, and serves two pages over TLS.
    // A failed QVERIFY returns from this helper only, but as it is called from initTestCase, Qt
    // Test then skips the test functions.
    void startSecureServer()
    {
        TestCertificateAuthority ca(m_dir.path());
        const auto identity = ca.issue(QStringLiteral("server"), {QStringLiteral("IP:127.0.0.1")});
        QVERIFY2(identity, qPrintable(ca.error()));
        Settings values = Settings::defaults();
        values.additionalCaCertificates = {ca.certificatePath()};
        setSettingsForTesting(values);

        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(readFile(identity->certificatePath)));
        // QSslKey does not detect the algorithm: it must be told the kind of key the file holds,
        // or the key is null and no handshake succeeds.
        tls.setPrivateKey(QSslKey(readFile(identity->keyPath), QSsl::Ec));
        auto *listener = new QSslServer(&m_secure);
        listener->setSslConfiguration(tls);
        // Port 0 lets the system pick a free port, which is why serverPort() is read only after
        // listen(). The listener must also be listening before bind() hands it to the HTTP server.
        QVERIFY(listener->listen(QHostAddress::LocalHost, 0));
        m_secure.bind(listener);
        m_securePort = listener->serverPort();
        // Copied into both handlers, because they run long after this function has returned. It
        // captures `this`, which outlives m_secure.
        auto record = [this](const QHttpServerRequest &request) {
            m_lastSecureRequest = RecordedRequest{};
            m_lastSecureRequest.headers = request.headers();
        };
        m_secure.route("/secure", [record](const QHttpServerRequest &request) {
            record(request);
            return QHttpServerResponse("text/plain", QByteArray("secure"));
        });
        // A redirect from https down to http. httpRequest must not follow it, so a request for
        // /landing on m_server would betray a mistake.
        m_secure.route("/down", [this, record](const QHttpServerRequest &request) {
            record(request);
            QHttpServerResponse response(QHttpServerResponse::StatusCode::Found);
            response.setHeader("Location", (m_server.baseUrl() + "/landing").toUtf8());
            return response;
        });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        QVERIFY(m_other.listen());
        startSecureServer(); // before the first request: the trusted CAs are read once
        // The address contains the port, so both plain servers must be listening by now; the /up
        // route below needs the https port in the same way.
        const QByteArray other = m_other.baseUrl().toUtf8();
        m_server.route("GET", "/slash", ScriptedResponse::redirect(301, "/slash/"));
        m_server.route("GET", "/slash/", ScriptedResponse{200, "here"});
        m_server.route("GET", "/away", ScriptedResponse::redirect(302, other + "/landing"));
        m_other.route("GET", "/landing", ScriptedResponse{200, "landed"});
        m_server.route("GET", "/landing", ScriptedResponse{200, "landed on http"});
        m_server.route("GET", "/up", ScriptedResponse::redirect(301, secureBaseUrl().toUtf8() + "/secure"));
        m_server.route("POST", "/form", ScriptedResponse::redirect(303, "/result"));
        m_server.route("GET", "/result", ScriptedResponse{200, "result"});
        m_server.route("GET", "/nowhere", ScriptedResponse::redirect(302, "mailto:someone@example.org"));
        // /hops/N leads to /hops/0 in N redirects, through both origins by turns.
        for (int n = 0; n <= 6; ++n) {
            // Even steps live on m_server, odd ones on m_other. From /hops/5 on m_other the way is
            // 4 on m_server, 3 on m_other, 2, 1, and 0 on m_server: five redirects, each to
            // another origin.
            TestHttpServer &here = n % 2 ? m_other : m_server;
            TestHttpServer &next = n % 2 ? m_server : m_other;
            const QByteArray path = "/hops/" + QByteArray::number(n);
            if (n == 0)
                here.route("GET", path, ScriptedResponse{200, "arrived"});
            else
                here.route("GET", path, ScriptedResponse::redirect(307, next.baseUrl().toUtf8() + "/hops/" + QByteArray::number(n - 1)));
        }
    }

    void onlyWholeAnswersCount_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("trickleMs");
        QTest::addColumn<int>("cutAfter");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<bool>("answered");
        const QByteArray kilobyte(1000, 'x');
        // The ordinary deadline, for rows that must be decided by something other than time.
        // Likewise -1 in `cutAfter` means that the body is not cut.
        const int never = int(kDefaultHttpDeadline.count());
        QTest::newRow("whole answer") << 200 << QByteArray("{\"ok\":true}") << 0 << -1 << never << true;
        // `answered` says that a whole HTTP answer arrived, not that it was a success: error
        // statuses count, with status and body handed on unchanged.
        QTest::newRow("error status with its body") << 404 << QByteArray("{\"error\":\"gone\"}") << 0 << -1 << never << true;
        QTest::newRow("bad request") << 400 << QByteArray("{\"message\":\"no\"}") << 0 << -1 << never << true;
        QTest::newRow("proxy authentication") << 407 << QByteArray("{}") << 0 << -1 << never << true;
        QTest::newRow("server error") << 500 << QByteArray("oops") << 0 << -1 << never << true;
        QTest::newRow("body breaks off") << 200 << kilobyte << 0 << 100 << never << false;
        QTest::newRow("error status whose body breaks off") << 404 << kilobyte << 0 << 100 << never << false;
        // 1000 bytes are below the 2048 byte cap and nothing is cut, so it is the 300 ms deadline
        // that ends this request, although data is still arriving.
        QTest::newRow("body trickled past the deadline") << 200 << kilobyte << 10 << -1 << 300 << false;
        // 4096 bytes against the cap of 2048 that the test passes to httpRequest.
        QTest::newRow("announced body above the cap") << 200 << QByteArray(4096, 'x') << 0 << -1 << never << false;
    }

    void onlyWholeAnswersCount()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, trickleMs);
        QFETCH(int, cutAfter);
        QFETCH(int, deadlineMs);
        QFETCH(bool, answered);
        ScriptedResponse scripted{status, body};
        scripted.trickleMs = trickleMs;
        scripted.cutAfter = cutAfter;
        m_server.route("GET", "/answer", scripted);

        // waitFor runs an event loop until the task ends, which lets a server in this same thread
        // answer meanwhile. A plain blocking wait would never finish.
        const HttpResponse response = QCoro::waitFor(httpRequest("GET", url("/answer"), {}, {}, kDefaultHttpTimeout, 2048,
                                                                 std::chrono::milliseconds(deadlineMs)));
        QCOMPARE(response.answered, answered);
        if (answered) {
            QCOMPARE(response.status, status);
            QCOMPARE(response.body, body);
        } else {
            // Without a whole answer only an error text is promised here; status and body are left
            // unchecked.
            QVERIFY(!response.error.isEmpty());
        }
    }

    void redirects_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("lastHop"); // where the final request went: "same", "other", "secure"
        QTest::addColumn<bool>("credentialsKept");
        const QString base = m_server.baseUrl();
        // hops/5 starts on the other origin when 5 is odd: start from its own server.
        const QString hops5 = m_other.baseUrl() + "/hops/5";
        const QString hops6 = base + "/hops/6";
        QTest::newRow("trailing slash") << base + "/slash" << QByteArray("GET") << true << QByteArray("here") << "same" << true;
        QTest::newRow("to another origin") << base + "/away" << QByteArray("GET") << true << QByteArray("landed") << "other" << false;
        // Another scheme and another port make this another origin too, so the credentials are
        // dropped even though the connection gets stronger.
        QTest::newRow("http to https") << base + "/up" << QByteArray("GET") << true << QByteArray("secure") << "secure" << false;
        QTest::newRow("see other after a post") << base + "/form" << QByteArray("POST") << true << QByteArray("result") << "same" << true;
        // "same" means m_server, not the origin of the start. This chain starts on m_other and
        // changes origin at every hop, so the credentials are gone on arrival.
        QTest::newRow("five redirects") << hops5 << QByteArray("GET") << true << QByteArray("arrived") << "same" << false;
        // One more than the longest chain that is followed: together with the row above this pins
        // the limit at five.
        QTest::newRow("six redirects") << hops6 << QByteArray("GET") << false << QByteArray() << "" << false;
        QTest::newRow("https to http") << secureBaseUrl() + "/down" << QByteArray("GET") << false << QByteArray() << "" << false;
        QTest::newRow("to another scheme") << base + "/nowhere" << QByteArray("GET") << false << QByteArray() << "" << false;
    }

    void redirects()
    {
        QFETCH(QString, start);
        QFETCH(QByteArray, method);
        QFETCH(bool, answered);
        QFETCH(QByteArray, body);
        QFETCH(QString, lastHop);
        QFETCH(bool, credentialsKept);
        // The checks below read the last request and search for /landing, so requests of earlier
        // rows must not be left over.
        m_server.clearRequests();
        m_other.clearRequests();
        // Two headers with credentials and two without. Accept has to survive every followed
        // redirect, while the first two survive only within one origin.
        const HttpHeaders headers{
            {"Authorization", "Bearer 8d1c"}, {"X-API-Token", "5e2f"}, {"Accept", "application/json"}, {"Content-Type", "text/plain"}};
        const QByteArray sent = method == "POST" ? QByteArray("name=value") : QByteArray();

        const HttpResponse response = QCoro::waitFor(httpRequest(method, QUrl(start), headers, sent));
        QVERIFY2(response.answered == answered, qPrintable(response.error));
        QCOMPARE(response.body, body);
        for (const RecordedRequest &request : m_server.requests())
            QVERIFY(request.path() != "/landing"); // only the https page sends there: never followed
        // An empty `lastHop` marks the refused redirects, for which there is no final request to
        // look at.
        if (lastHop.isEmpty())
            return;
        QCOMPARE(response.status, 200);
        const RecordedRequest last = lastHop == "same"    ? m_server.requests().last()
                                     : lastHop == "other" ? m_other.requests().last()
                                                          : m_lastSecureRequest;
        QCOMPARE(last.header("Accept"), QByteArray("application/json"));
        QCOMPARE(last.hasHeader("Authorization"), credentialsKept);
        QCOMPARE(last.hasHeader("X-API-Token"), credentialsKept);
        // After a 303 the form must not be sent again: the request that follows is a GET with an
        // empty body.
        if (method == "POST") {
            QCOMPARE(m_server.requests().last().method, QByteArray("GET"));
            QVERIFY(m_server.requests().last().body.isEmpty());
        }
    }

    // A renewed manager takes the new requests; the old one finishes what it has and then goes.
    void renewingRetiresTheOldManagerOnceIdle()
    {
        // A QPointer turns null when its object is destroyed, which is how the test sees the old
        // manager go without keeping it alive.
        QPointer<QNetworkAccessManager> first = networkManager();
        m_server.route("GET", "/held", ScriptedResponse{200, "late"});
        m_server.holdAnswers();
        // A QCoro task starts running when it is called, so the request goes out now and waits on
        // the server while the test carries on.
        auto underWay = httpRequest("GET", url("/held"));
        // Renewing before the request has reached the server would not prove that the old manager
        // keeps serving it.
        QTRY_VERIFY(!m_server.requests().isEmpty() && m_server.requests().last().path() == "/held");
        renewNetworkConnections();
        QVERIFY(networkManager() != first.data());
        QVERIFY(first); // still serving the request under way
        m_server.releaseAnswers();
        QCOMPARE(QCoro::waitFor(std::move(underWay)).body, QByteArray("late"));
        QTRY_VERIFY(!first);

        QPointer<QNetworkAccessManager> idle = networkManager();
        renewNetworkConnections();
        QTRY_VERIFY(!idle); // nothing under way: it goes at once
    }
};

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
