// Requests to peers: only whole answers count, and no peer holds a request open for ever.
#include "app/core/http.h"
#include "app/core/settings.h"

#include "tests/support/test_http_server.h"

#include <QCoroTask>
#include <QTest>

using namespace lumivane;
using namespace std::chrono_literals;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHttpServer;

class TestHttp : public QObject
{
    Q_OBJECT

    TestHttpServer m_server;

    QUrl url(const QByteArray &path) const { return QUrl(m_server.baseUrl() + QString::fromUtf8(path)); }

private slots:
    void initTestCase()
    {
        setSettingsForTesting(Settings::defaults());
        QVERIFY(m_server.listen());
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
        const int never = int(kDefaultHttpDeadline.count());
        QTest::newRow("whole answer") << 200 << QByteArray("{\"ok\":true}") << 0 << -1 << never << true;
        QTest::newRow("error status with its body") << 404 << QByteArray("{\"error\":\"gone\"}") << 0 << -1 << never << true;
        QTest::newRow("server error") << 500 << QByteArray("oops") << 0 << -1 << never << true;
        QTest::newRow("body breaks off") << 200 << kilobyte << 0 << 100 << never << false;
        QTest::newRow("error status whose body breaks off") << 404 << kilobyte << 0 << 100 << never << false;
        QTest::newRow("body trickled past the deadline") << 200 << kilobyte << 10 << -1 << 300 << false;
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

        const HttpResponse response = QCoro::waitFor(httpRequest("GET", url("/answer"), {}, {}, kDefaultHttpTimeout, 2048,
                                                                 std::chrono::milliseconds(deadlineMs)));
        QCOMPARE(response.answered, answered);
        if (answered) {
            QCOMPARE(response.status, status);
            QCOMPARE(response.body, body);
        } else {
            QVERIFY(!response.error.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
