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

// Tests that read or write files build a TestHome first and put their files under it. Some go
// through Settings::load, which finds the files itself; others apply one file to the defaults with
// applyFile. Problems are collected in a list and do not stop the loading.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // A secret has to come from a settings file, so each of these defaults must be empty. The
    // backend address does have a default, and it must use HTTPS.
    void secretsHaveNoBuiltInValue()
    {
        const Settings d = Settings::defaults();
        QVERIFY(d.fallbackApiToken.isEmpty());
        QVERIFY(d.nodeApiToken.isEmpty());
        QVERIFY(d.fallbackPrivateKey.isEmpty());
        QVERIFY(d.sharedClientPassword.isEmpty());
        QVERIFY(d.backendBaseUrl.startsWith("https://"));
    }

    // The user's file is read first, then the one named by LUMIVANE_SETTINGS. So nodeApiToken ends
    // as "from-named", while backendBaseUrl, absent from the second file, keeps the user's value.
    // The number 5 for speedProbeUrl is refused and the default stays.
    void laterFilesWinAndProblemsAreNamed()
    {
        test::TestHome home;
        writeFile(userSettingsFilePath(),
                  "{\"backendBaseUrl\": \"https://127.0.0.1:8443\", \"nodeApiToken\": \"from-user\", \"speedProbeUrl\": 5}");
        const QString named = writeFile(home.path() + "/named.json", "{\"nodeApiToken\": \"from-named\", \"bogus\": \"x\"}");
        qputenv("LUMIVANE_SETTINGS", named.toLocal8Bit());
        QStringList problems;
        const Settings s = Settings::load(&problems);
        // Unset before the checks, since a failing check returns at once and would leave the
        // variable set for the following tests.
        qunsetenv("LUMIVANE_SETTINGS");
        QCOMPARE(s.backendBaseUrl, QStringLiteral("https://127.0.0.1:8443"));
        QCOMPARE(s.nodeApiToken, QStringLiteral("from-named"));
        QCOMPARE(s.speedProbeUrl, Settings::defaults().speedProbeUrl);
        // Problems come in reading order: the user's file first, then the named one.
        QCOMPARE(problems.size(), 2);
        QCOMPARE(problems[0], userSettingsFilePath() + ": key \"speedProbeUrl\": must be a text, ignored");
        QCOMPARE(problems[1], named + ": key \"bogus\": unknown setting, ignored");
    }

    // The desktop switches are the only settings that are true or false, and they start off.
    void desktopSwitchesTakeOnlyTrueOrFalse_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("login");
        QTest::addColumn<QStringList>("badKeys");
        QTest::newRow("absent") << QByteArray("{}") << false << false << QStringList();
        QTest::newRow("both on") << QByteArray("{\"showTrayIcon\": true, \"startAtLogin\": true}") << true << true
                                 << QStringList();
        // Nothing is converted: the text "true" and the number 1 are both refused, and the
        // switches stay off.
        QTest::newRow("text is not a switch") << QByteArray("{\"showTrayIcon\": \"true\", \"startAtLogin\": 1}") << false << false
                                              << QStringList{"showTrayIcon", "startAtLogin"};
    }

    void desktopSwitchesTakeOnlyTrueOrFalse()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, tray);
        QFETCH(bool, login);
        QFETCH(QStringList, badKeys);
        test::TestHome home;
        const QString file = writeFile(home.path() + "/named.json", content);
        Settings s = Settings::defaults();
        // Makes sure that both switches start off, so a true afterwards can only come from the
        // file.
        QCOMPARE(s.showTrayIcon, false);
        QCOMPARE(s.startAtLogin, false);
        QStringList problems;
        s.applyFile(file, &problems);
        QCOMPARE(s.showTrayIcon, tray);
        QCOMPARE(s.startAtLogin, login);
        QStringList expected;
        for (const QString &key : badKeys)
            expected << file + ": key \"" + key + "\": must be true or false, ignored";
        // Whole messages are compared in order, so badKeys has to list the keys in the order they
        // are reported.
        QCOMPARE(problems, expected);
    }

    // The kill switch takes two words; anything else keeps it on.
    void theKillSwitchIsAutoOrOff_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("killSwitch");
        QTest::addColumn<bool>("refused");
        QTest::newRow("absent") << QByteArray("{}") << "auto" << false;
        QTest::newRow("off") << QByteArray("{\"killSwitch\": \"off\"}") << "off" << false;
        // A refused value leaves "auto" in place and is reported once. The JSON false in the next
        // row is not taken as "off" either.
        QTest::newRow("unknown word") << QByteArray("{\"killSwitch\": \"never\"}") << "auto" << true;
        QTest::newRow("a switch") << QByteArray("{\"killSwitch\": false}") << "auto" << true;
    }

    void theKillSwitchIsAutoOrOff()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, killSwitch);
        QFETCH(bool, refused);
        test::TestHome home;
        const QString file = writeFile(home.path() + "/named.json", content);
        Settings s = Settings::defaults();
        QStringList problems;
        s.applyFile(file, &problems);
        QCOMPARE(s.killSwitch, killSwitch);
        QCOMPARE(problems.size(), refused ? 1 : 0);
    }

    // A choice made in the interface goes into the user's file beside what is there, in place and
    // in order; a new file is the user's alone, an existing one keeps its permissions.
    void aChoiceIsWrittenBesideWhatIsThere_data()
    {
        QTest::addColumn<QByteArray>("existing"); // empty: no file yet
        QTest::addColumn<int>("permissions");     // of the existing file
        QTest::addColumn<QByteArray>("written");
        // Kept as int because the column type is int; the test turns it back into
        // QFile::Permissions.
        const int ownerOnly = int(QFile::ReadOwner | QFile::WriteOwner);
        const int groupReads = ownerOnly | int(QFile::ReadGroup);
        QTest::newRow("no file yet") << QByteArray() << 0 << QByteArray("{\n  \"allowLan\": true\n}\n");
        // The existing allowLan changes from false to true where it stands, between its two
        // neighbours. The file is written anew with an indent of two blanks and a final line
        // break, and the group's read permission stays.
        QTest::newRow("other keys kept in order")
            << QByteArray("{\"nodeApiToken\": \"t-9\", \"allowLan\": false, \"guestEmail\": \"g@example.org\"}") << groupReads
            << QByteArray("{\n  \"nodeApiToken\": \"t-9\",\n  \"allowLan\": true,\n  \"guestEmail\": \"g@example.org\"\n}\n");
        QTest::newRow("owner only stays so") << QByteArray("{}") << ownerOnly << QByteArray("{\n  \"allowLan\": true\n}\n");
    }

    void aChoiceIsWrittenBesideWhatIsThere()
    {
        QFETCH(QByteArray, existing);
        QFETCH(int, permissions);
        QFETCH(QByteArray, written);
        test::TestHome home;
        // The path is asked for after the TestHome is built, so that it points into the test's
        // home.
        const QString path = userSettingsFilePath();
        if (!existing.isEmpty()) {
            writeFile(path, existing);
            QVERIFY(QFile::setPermissions(path, QFile::Permissions(permissions)));
        }
        QString error;
        QVERIFY2(writeUserSetting("allowLan", true, &error), qPrintable(error));
        QCOMPARE(readFile(path), written);
        const QFile::Permissions expected =
            existing.isEmpty() ? QFile::ReadOwner | QFile::WriteOwner : QFile::Permissions(permissions);
        // Qt reports the current user's rights beside the owner's. They are masked out to leave
        // the owner, group and other bits for comparison.
        QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), expected);
        QStringList problems;
        // Reads the written file back: the loader must accept it without a complaint and see the
        // new value.
        QVERIFY(Settings::load(&problems).allowLan);
        QCOMPARE(problems, QStringList());
    }

    void aBrokenFileIsReportedAndTheRestLoads_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("syntax") << QByteArray("{\"backendBaseUrl\": ");
        QTest::newRow("not an object") << QByteArray("[\"https://x\"]");
    }

    // The named file is broken while the user's file is good. The guest address must still load,
    // and the one problem must name the broken file. A cut-off text and a JSON array get the same
    // message.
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

// Settings need no GUI, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
