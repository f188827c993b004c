// Settings for real deployments: extra trusted CA certificates, and an HTTPS-only account backend.
#include "app/core/http.h"
#include "tests/support/files.h"
#include "app/core/settings.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_ca.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QTest>

using namespace lumivane;
using lumivane::test::LogCapture;
using lumivane::test::readFile;
using lumivane::test::TestCertificateAuthority;
using lumivane::test::writeFile;

namespace {

// An HTTPS server on loopback presenting the given certificate; answers "pong" on /ping.
quint16 startTlsServer(QHttpServer &server, const TestCertificateAuthority::Issued &identity)
{
    // Starting from the default configuration keeps its protocol and cipher choices; only the
    // server's identity is replaced.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(readFile(identity.certificatePath)));
    // The algorithm has to be named, and it must match the key file: a key of another kind would
    // load as a null key.
    tls.setPrivateKey(QSslKey(readFile(identity.keyPath), QSsl::Ec));
    // The HTTP server is the listener's parent, so the listener lives as long as the caller's
    // server object.
    auto *listener = new QSslServer(&server);
    listener->setSslConfiguration(tls);
    // Port 0 lets the system choose a free port, which avoids clashes between parallel runs. A
    // return value of 0 therefore means failure, and the caller checks for it.
    if (!listener->listen(QHostAddress::LocalHost, 0))
        return 0;
    // Binding comes after listen(), because QHttpServer expects a TCP server that is already
    // listening.
    server.bind(listener);
    server.route("/ping", [] { return QStringLiteral("pong"); });
    return listener->serverPort();
}

} // namespace

// The set-up creates two authorities and configures the process-wide network manager to trust one
// of them. The connection tests depend on that one-time set-up, whereas the tests of settings
// files work on Settings objects of their own.
class TestTlsSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_trustedCa;
    // Empty when issuing failed. The set-up checks both, so later tests may dereference them.
    std::optional<TestCertificateAuthority::Issued> m_trustedServer, m_strangerServer;
    // What was logged while the network manager was being made. That happens once, so the lines
    // are kept here for a later test.
    QStringList m_startLines;

private slots:
    void initTestCase()
    {
        // The authorities are local to this function, but their files stay in m_dir, and the
        // members below refer to those files by path.
        TestCertificateAuthority ours(m_dir.path(), QStringLiteral("ours"));
        TestCertificateAuthority stranger(m_dir.path(), QStringLiteral("stranger"));
        // The certificate names the IP address because the client connects by address. Both
        // servers carry the same name, so the issuer is what sets them apart.
        m_trustedServer = ours.issue(QStringLiteral("trusted-server"), {QStringLiteral("IP:127.0.0.1")});
        m_strangerServer = stranger.issue(QStringLiteral("stranger-server"), {QStringLiteral("IP:127.0.0.1")});
        QVERIFY2(m_trustedServer && m_strangerServer, qPrintable(ours.error() + stranger.error()));
        m_trustedCa = ours.certificatePath();

        // The network manager is made once per process: configure it before anything uses it.
        Settings s = Settings::defaults();
        // One usable file, one that does not exist, and one that can be read but holds no
        // certificate. The good one comes first and must still be trusted despite the other two.
        s.additionalCaCertificates = {m_trustedCa, m_dir.path() + QStringLiteral("/missing.pem"),
                                      writeFile(m_dir.path() + QStringLiteral("/not-a-cert.pem"), "hello")};
        setSettingsForTesting(s);
        // The capture starts right before the first use, so the recorded lines come from making
        // the manager.
        LogCapture log;
        networkManager();
        m_startLines = log.lines();
    }

    void unusableCaFilesAreNamedAtStart()
    {
        // Two lines for three files: the usable one causes none, and the others are named in the
        // order of the list.
        QCOMPARE(m_startLines.size(), 2);
        QVERIFY2(m_startLines[0].startsWith(QStringLiteral("⚠️ Settings: key \"additionalCaCertificates\": ") + m_dir.path() +
                                            QStringLiteral("/missing.pem cannot be read")),
                 qPrintable(m_startLines[0]));
        QCOMPARE(m_startLines[1], QStringLiteral("⚠️ Settings: key \"additionalCaCertificates\": ") + m_dir.path() +
                                      QStringLiteral("/not-a-cert.pem holds no PEM certificate, not trusted"));
    }

    void onlyServersOfTrustedAuthoritiesAnswer_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("certificate from the added CA") << true;
        QTest::newRow("certificate from an unknown CA") << false;
    }

    void onlyServersOfTrustedAuthoritiesAnswer()
    {
        QFETCH(bool, trusted);
        QHttpServer server;
        const quint16 port = startTlsServer(server, trusted ? *m_trustedServer : *m_strangerServer);
        QVERIFY(port);
        // Server and client share this thread. waitFor() runs an event loop while it waits, which
        // lets the server answer.
        const HttpResponse response =
            QCoro::waitFor(httpRequest("GET", QUrl(QStringLiteral("https://127.0.0.1:%1/ping").arg(port))));
        // With the unknown CA the handshake fails, so there is no HTTP answer at all, only an
        // error text. Its wording comes from the TLS layer, hence the loose, case-insensitive
        // match.
        QCOMPARE(response.answered, trusted);
        if (trusted)
            QCOMPARE(response.body, QByteArray("pong"));
        else
            QVERIFY2(response.error.contains(QStringLiteral("certificate"), Qt::CaseInsensitive), qPrintable(response.error));
    }

    void theSystemsAuthoritiesStayTrusted()
    {
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
        // An empty system list would let the loop below pass without checking anything.
        QVERIFY(!system.isEmpty());
        for (const QSslCertificate &certificate : system)
            QVERIFY(trusted.contains(certificate));
        // The added CA is found in the default configuration next to the system's, so it extends
        // that list and does not replace it.
        QVERIFY(trusted.contains(QSslCertificate(readFile(m_trustedCa))));
    }

    void caListIsTakenFromTheSettingsFilesFolder()
    {
        // One relative and one absolute name. "ca/ours.pem" becomes <folder of
        // settings.json>/ca/ours.pem, and "/etc/other.pem" stays as it is. Neither file exists,
        // and no problem is reported: reading the list does not open the files.
        const QString named = writeFile(m_dir.path() + QStringLiteral("/conf/settings.json"),
                                        "{\"additionalCaCertificates\": [\"ca/ours.pem\", \"/etc/other.pem\"]}");
        Settings s = Settings::defaults();
        QStringList problems;
        s.applyFile(named, &problems);
        QCOMPARE(problems, QStringList());
        QCOMPARE(s.additionalCaCertificates,
                 (QStringList{m_dir.path() + QStringLiteral("/conf/ca/ours.pem"), QStringLiteral("/etc/other.pem")}));

        // A single entry of the wrong type spoils the whole list: "a.pem" is not taken either, and
        // the two names from the first file remain.
        writeFile(named, "{\"additionalCaCertificates\": [\"a.pem\", 3]}");
        s.applyFile(named, &problems);
        QCOMPARE(problems, QStringList{named + QStringLiteral(
                                                   ": key \"additionalCaCertificates\": must be a list of file names, ignored")});
        QCOMPARE(s.additionalCaCertificates.size(), 2);
    }

    void backendMustBeHttpsExceptOnLoopback_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https") << "https://accounts.example.org" << true;
        QTest::newRow("https with port") << "https://10.1.2.3:8443" << true;
        QTest::newRow("http on 127.0.0.1") << "http://127.0.0.1:8080" << true;
        QTest::newRow("http elsewhere in 127/8") << "http://127.3.4.5:8080" << true;
        QTest::newRow("http on localhost") << "http://localhost:8080" << true;
        QTest::newRow("http on ::1") << "http://[::1]:8080" << true;
        QTest::newRow("http on a LAN address") << "http://192.168.1.10:8080" << false;
        QTest::newRow("http on a name") << "http://accounts.example.org" << false;
        // The host has to match as a whole; a test for the prefix "localhost" would wrongly let
        // this name through.
        QTest::newRow("a name that starts like localhost") << "http://localhost.example.org" << false;
        QTest::newRow("other scheme") << "ftp://accounts.example.org" << false;
        QTest::newRow("no scheme") << "accounts.example.org" << false;
    }

    void backendMustBeHttpsExceptOnLoopback()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        // The URL goes into the JSON text unescaped, so a row must not contain quotes or
        // backslashes.
        const QString named =
            writeFile(m_dir.path() + QStringLiteral("/backend.json"),
                      QByteArray("{\"backendBaseUrl\": \"") + url.toUtf8() + "\", \"guestEmail\": \"g@example.org\"}");
        Settings s = Settings::defaults();
        QStringList problems;
        s.applyFile(named, &problems);
        // The guest address stands in the same file and is checked in both cases: a refused URL
        // must not keep the other keys from being applied.
        QCOMPARE(s.guestEmail, QStringLiteral("g@example.org"));
        if (accepted) {
            QCOMPARE(s.backendBaseUrl, url);
            QCOMPARE(problems, QStringList());
        } else {
            // A refused URL leaves the previous value in place, which is the default here.
            QCOMPARE(s.backendBaseUrl, Settings::defaults().backendBaseUrl);
            QCOMPARE(problems.size(), 1);
            // The message must name the file, the key and the refused value, so that a user can
            // find the entry.
            QVERIFY2(problems[0].startsWith(named + QStringLiteral(": key \"backendBaseUrl\": \"") + url + u'"'),
                     qPrintable(problems[0]));
            QVERIFY2(problems[0].endsWith(QStringLiteral(", refused")), qPrintable(problems[0]));
        }
    }
};

QTEST_GUILESS_MAIN(TestTlsSettings)
#include "tst_tls_settings.moc"
