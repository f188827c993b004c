// Speed samples from the probe, the speed feed, speed sampling while not connected, the public IP.
#include "app/core/settings.h"
#include "app/provider/main_provider.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "tests/support/test_http_server.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace lumivane;
using lumivane::test::LogCapture;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;

namespace {

// The figures for a probe of `bytes` taking `ms`, computed independently of the provider.
double kilobitsEstimate(qint64 bytes, double ms)
{
    // The floating-point literals keep the division from truncating. For 3000 bytes in 1000 ms:
    // 2.93 KiB / 1 s x 8 / 3 = 7.81. `ms` must be above zero.
    return bytes / 1024.0 / (ms / 1000.0) * 8.0 / 3.0;
}

// Members are destroyed in reverse order, so the provider goes first, while the server, the log
// capture and the home it ran with still exist.
struct World
{
    TestHome home;
    LogCapture log;
    TestHttpServer service; // the speed probe and the IP echo
    MainProvider provider;

    // The provider is already constructed when these settings are put in place, so the tests rely
    // on it looking up its URLs when it makes a request. Tests that change a URL halfway rely on
    // the same.
    World()
    {
        QVERIFY(service.listen());
        Settings values = Settings::defaults();
        values.speedProbeUrl = service.baseUrl() + "/probe";
        values.publicIpServiceUrl = service.baseUrl() + "/ip";
        setSettingsForTesting(values);
        // Runs whatever construction has queued before the log is emptied, so that a test counts
        // only the lines it caused itself.
        QCoreApplication::processEvents();
        log.clear();
    }
    // The periods are static and outlive this object. Putting the default value back keeps a
    // shortened sampling period from leaking into the next test.
    ~World() { MainProvider::setPeriodsForTesting({}); }

    int probeRequests() const
    {
        int count = 0;
        // The comparison yields 0 or 1, so requests for /ip add nothing to the count.
        for (const auto &request : service.requests())
            count += request.path() == "/probe";
        return count;
    }
};

} // namespace

// Each test that needs a provider builds its own World, so figures, logs and routes do not carry
// over from one test to the next.
class TestTelemetry : public QObject
{
    Q_OBJECT

private slots:
    void speedFigures_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("upload");
        // (1024 / 2) x 8 / 3 = 1365.33...
        QTest::newRow("1 MiB in 2 s") << qint64(1048576) << qint64(2000) << "1365.3"
                                      << "1501.6";
        // 3000 / 1024 x 8 / 3 = 7.81, shown as "7.8". The upload figure lies 136.3 above the
        // unrounded download: 7.81 + 136.3 = 144.11, shown as "144.1".
        QTest::newRow("3000 bytes in 1 s") << qint64(3000) << qint64(1000) << "7.8"
                                           << "144.1";
        // An empty page still counts as a sample: it gives "0.0" with its decimal, whereas a
        // failed sample returns "0".
        QTest::newRow("empty page") << qint64(0) << qint64(250) << "0.0"
                                    << "136.3";
        // Zero milliseconds must not divide by zero. The expected figure is that of 1 ms: 1 KiB /
        // 0.001 s x 8 / 3 = 2666.7.
        QTest::newRow("faster than the clock") << qint64(1024) << qint64(0) << "2666.7"
                                               << "2803.0";
    }

    void speedFigures()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, milliseconds);
        QFETCH(QString, download);
        QFETCH(QString, upload);
        QCOMPARE(MainProvider::speedFigures(bytes, milliseconds), qMakePair(download, upload));
    }

    void aSampleTimesTheWholeProbe()
    {
        World w;
        const qint64 size = 1048576;
        // The 300 ms delay gives the sample a known shortest duration, and with it a highest
        // possible figure.
        w.service.route("GET", "/probe", ScriptedResponse{200, QByteArray(size, 'x'), "text/html", 300});
        QSignalSpy changed(&w.provider, &MainProvider::changed);

        // This clock starts before the call and is read after it, so its time is at least as long
        // as the one the provider measured. It therefore gives the lowest figure allowed.
        QElapsedTimer outside;
        outside.start();
        const QVariantMap result = QCoro::waitFor(w.provider.pleaseCheckNetworkSpeed());
        const qint64 longest = outside.elapsed();

        const double download = result.value("download").toString().toDouble();
        const double upload = result.value("upload").toString().toDouble();
        // For 1 MiB the upper bound is 1024 / 0.3 x 8 / 3 = 9102.2; if the outer clock read 400
        // ms, the lower one would be 6826.7. The 0.05 on either side allows for rounding to one
        // decimal.
        QVERIFY2(download <= kilobitsEstimate(size, 300) + 0.05 && download >= kilobitsEstimate(size, longest) - 0.05,
                 qPrintable(result.value("download").toString()));
        // Both figures are rounded separately, so their difference can stray from 136.3 by up to
        // 0.1. The rest of the tolerance absorbs floating-point noise.
        QVERIFY(qAbs(upload - download - 136.3) < 0.11);
        QVERIFY(result.value("download").toString().section('.', 1).size() == 1);
        QVERIFY(result.value("upload").toString().section('.', 1).size() == 1);
        QCOMPARE(w.provider.downloadSpeed(), result.value("download").toString());
        QCOMPARE(w.provider.uploadSpeed(), result.value("upload").toString());
        // Both figures are announced together, with a single signal.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(w.service.requests().first().method, QByteArray("GET"));
    }

    void aFailedSampleKeepsTheFigures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("logged");
        // A server that answers with an error status leaves no log line, unlike the two failures
        // below.
        QTest::newRow("status 500") << "status" << false;
        QTest::newRow("no answer") << "unreachable" << true;
        QTest::newRow("far larger than a probe page") << "too large" << true;
    }

    void aFailedSampleKeepsTheFigures()
    {
        QFETCH(QString, failure);
        QFETCH(bool, logged);
        World w;
        // A good sample comes first, so that there are figures to keep. The check against "0"
        // makes sure that kept figures can be told from initial ones.
        w.service.route("GET", "/probe", ScriptedResponse{200, QByteArray(3000, 'x')});
        QCoro::waitFor(w.provider.pleaseCheckNetworkSpeed());
        const QString download = w.provider.downloadSpeed();
        QVERIFY(download != "0");

        if (failure == "status") {
            w.service.route("GET", "/probe", ScriptedResponse{500, "busy"});
        } else if (failure == "too large") {
            // A 24 MiB body with status 200: here the size alone makes the sample fail.
            w.service.route("GET", "/probe", ScriptedResponse{200, QByteArray(24 * 1024 * 1024, 'x')});
        } else {
            // Port 1 on loopback is expected to have no listener, so the connection itself fails.
            // The test server stays up but is not asked.
            Settings values = settings();
            values.speedProbeUrl = "http://127.0.0.1:1/probe";
            setSettingsForTesting(values);
        }
        w.log.clear();
        const QVariantMap result = QCoro::waitFor(w.provider.pleaseCheckNetworkSpeed());
        // The caller gets zeros for the failed sample, while the provider's own figures stay as
        // the good sample left them.
        QCOMPARE(result, (QVariantMap{{"download", "0"}, {"upload", "0"}}));
        QCOMPARE(w.provider.downloadSpeed(), download);
        QCOMPARE(w.log.lines().size(), logged ? 1 : 0);
        if (logged)
            QVERIFY(w.log.lines().first().startsWith("Error checking network speed: "));
    }

    void samplingSendsNothingWhileNotConnected()
    {
        World w;
        // With a 20 ms period, the 150 ms wait below leaves room for about seven samples, so a
        // count of zero is no matter of timing.
        MainProvider::setPeriodsForTesting({.speedSampling = std::chrono::milliseconds(20)});
        w.service.route("GET", "/probe", ScriptedResponse{200, "x"});
        QCOMPARE(w.provider.connectionStatus(), QStringLiteral("Disconnected"));
        w.provider.startSpeedMonitoring();
        // Monitoring counts as on even though nothing is sent: the connection status holds back
        // the requests, not the monitoring itself.
        QVERIFY(w.provider.isSpeedMonitoring());
        QTest::qWait(150);
        QCOMPARE(w.probeRequests(), 0);
        w.provider.stopSpeedMonitoring();
        QVERIFY(!w.provider.isSpeedMonitoring());
    }

    void theFeedYieldsTheFiguresOfTheMoment()
    {
        World w;
        w.service.route("GET", "/probe", ScriptedResponse{200, QByteArray(6000, 'x')});
        QObject listener;
        SpeedStream *stream = w.provider.pleaseChatStream(&listener);
        QSignalSpy yielded(stream, &SpeedStream::yielded);
        QVERIFY(!stream->hasYielded());
        // The real period: nothing at once, then the values as they are.
        QTest::qWait(150);
        QCOMPARE(yielded.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(yielded.count(), 1, 1000);
        // No sample has been taken yet, so the first yield carries the initial "0" figures and not
        // an empty map.
        QCOMPARE(stream->latest(), (QVariantMap{{"download", "0"}, {"upload", "0"}}));

        QCoro::waitFor(w.provider.pleaseCheckNetworkSpeed());
        // Counted after the sample has finished, so the next yield must already carry the new
        // figures; an earlier one could still hold the zeros.
        const int before = yielded.count();
        QTRY_VERIFY(yielded.count() > before);
        const QVariantMap expected{{"download", w.provider.downloadSpeed()}, {"upload", w.provider.uploadSpeed()}};
        QCOMPARE(yielded.last().first().toMap(), expected);
        QCOMPARE(stream->latest(), expected);

        // Each call makes its own stream, and a stream ends with its listener.
        auto *otherListener = new QObject;
        // A QPointer turns null when its object is destroyed. No event loop runs between the
        // delete and the check, so the stream must go at once with its listener.
        QPointer<SpeedStream> other = w.provider.pleaseChatStream(otherListener);
        QVERIFY(other.data() != stream);
        delete otherListener;
        QVERIFY(!other);
        QPointer<SpeedStream> first(stream);
        QVERIFY(first);
    }

    void publicIp_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("answered") << 200 << QByteArray("203.0.113.7") << "203.0.113.7";
        // The body is kept byte for byte: the trailing newline is not trimmed.
        QTest::newRow("kept as answered") << 200 << QByteArray("203.0.113.7\n") << "203.0.113.7\n";
        QTest::newRow("status 500") << 500 << QByteArray("198.51.100.1") << "192.0.2.1";
        QTest::newRow("far longer than an address") << 200 << QByteArray(8 * 1024, '1') << "192.0.2.1";
        // Status 0 is this table's mark for "no connection at all"; the test then uses an
        // unreachable address instead of a scripted answer.
        QTest::newRow("no answer") << 0 << QByteArray() << "192.0.2.1";
    }

    void publicIp()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        World w;
        // A first, successful request sets a known address. The failing rows expect exactly this
        // one to survive.
        w.service.route("GET", "/ip", ScriptedResponse{200, "192.0.2.1", "text/plain"});
        QCoro::waitFor(w.provider.getPublicIp());
        QCOMPARE(w.provider.publicIp(), QStringLiteral("192.0.2.1"));

        if (status) {
            w.service.route("GET", "/ip", ScriptedResponse{status, body, "text/plain"});
        } else {
            Settings values = settings();
            values.publicIpServiceUrl = "http://127.0.0.1:1/ip";
            setSettingsForTesting(values);
        }
        w.log.clear();
        QSignalSpy changed(&w.provider, &MainProvider::changed);
        QCoro::waitFor(w.provider.getPublicIp());
        QCOMPARE(w.provider.publicIp(), expected);
        // The signal comes once whether the address was replaced or kept, so listeners learn that
        // the request is over in both cases.
        QCOMPARE(changed.count(), 1);
        // Failures pass silently here, while an unreachable speed probe does leave a log line.
        QVERIFY(w.log.lines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTelemetry)
#include "tst_telemetry.moc"
