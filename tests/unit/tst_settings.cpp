// Settings: built-in defaults, the user's file, the named file, and clear reports of bad input.
#include "app/core/settings.h"
#include "tests/support/files.h"

#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace lumivane;
using lumivane::test::readFile;
using lumivane::test::writeFile;

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void secretsHaveNoBuiltInValue()
    {
        const Settings d = Settings::defaults();
        QVERIFY(d.fallbackApiToken.isEmpty());
        QVERIFY(d.nodeApiToken.isEmpty());
        QVERIFY(d.fallbackPrivateKey.isEmpty());
        QVERIFY(d.sharedClientPassword.isEmpty());
        QVERIFY(d.backendBaseUrl.startsWith("https://"));
    }

    void laterFilesWinAndProblemsAreNamed()
    {
        test::TestHome home;
        writeFile(userSettingsFilePath(), "{\"backendBaseUrl\": \"https://127.0.0.1:8443\", \"nodeApiToken\": \"from-user\", \"speedProbeUrl\": 5}");
        const QString named = writeFile(home.path() + "/named.json", "{\"nodeApiToken\": \"from-named\", \"bogus\": \"x\"}");
        qputenv("LUMIVANE_SETTINGS", named.toLocal8Bit());
        QStringList problems;
        const Settings s = Settings::load(&problems);
        qunsetenv("LUMIVANE_SETTINGS");
        QCOMPARE(s.backendBaseUrl, QStringLiteral("https://127.0.0.1:8443"));
        QCOMPARE(s.nodeApiToken, QStringLiteral("from-named"));
        QCOMPARE(s.speedProbeUrl, Settings::defaults().speedProbeUrl);
        QCOMPARE(problems.size(), 2);
        QCOMPARE(problems[0], userSettingsFilePath() + ": key \"speedProbeUrl\": must be a text, ignored");
        QCOMPARE(problems[1], named + ": key \"bogus\": unknown setting, ignored");
    }

    void aBrokenFileIsReportedAndTheRestLoads_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("syntax") << QByteArray("{\"backendBaseUrl\": ");
        QTest::newRow("not an object") << QByteArray("[\"https://x\"]");
    }

    void aBrokenFileIsReportedAndTheRestLoads()
    {
        QFETCH(QByteArray, content);
        test::TestHome home;
        const QString named = writeFile(home.path() + "/named.json", content);
        writeFile(userSettingsFilePath(), "{\"guestEmail\": \"g@example.org\"}");
        qputenv("LUMIVANE_SETTINGS", named.toLocal8Bit());
        QStringList problems;
        const Settings s = Settings::load(&problems);
        qunsetenv("LUMIVANE_SETTINGS");
        QCOMPARE(s.guestEmail, QStringLiteral("g@example.org"));
        QCOMPARE(problems, QStringList{named + ": is not a JSON object; fix its syntax"});
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
