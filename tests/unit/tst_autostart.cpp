// Start at login: the XDG autostart entry follows the setting, is a valid desktop entry whatever
// the program's path, and a user's own entry of the same name is never touched.
#include "app/platform/autostart.h"

#include "tests/support/files.h"
#include "tests/support/test_home.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace lumivane;
using lumivane::test::readFile;
using lumivane::test::writeFile;

// Each test sets up its own TestHome before calling apply, then judges the call by its return
// value, its error text and the file found at entryPath().
class TestAutostart : public QObject
{
    Q_OBJECT

private slots:
    void theEntryStartsTheProgram_data()
    {
        // A bare command name stays unquoted, while a path is put in double quotes even when it
        // has no space.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("execLine");
        QTest::newRow("installed") << "lumivane"
                                   << "Exec=lumivane";
        QTest::newRow("build tree") << "/home/ann/src/build/bin/lumivane"
                                    << "Exec=\"/home/ann/src/build/bin/lumivane\"";
        QTest::newRow("space") << "/opt/My Apps/lumivane"
                               << "Exec=\"/opt/My Apps/lumivane\"";
        // Two layers of escaping meet here. Inside the quotes a dollar sign or a double quote
        // takes a backslash, and the entry's string rules then double that backslash, so a$b
        // becomes a\\$b in the file. A percent sign starts a field code, so 100% is written 100%%.
        QTest::newRow("reserved characters") << "/opt/a$b\"c/100%/lumivane"
                                             << "Exec=\"/opt/a\\\\$b\\\\\"c/100%%/lumivane\"";
    }

    void theEntryStartsTheProgram()
    {
        QFETCH(QString, program);
        QFETCH(QString, execLine);
        test::TestHome home;
        QString error;
        QVERIFY2(autostart::apply(true, program, &error), qPrintable(error));
        QVERIFY(autostart::entryPath().startsWith(home.path()));
        const QByteArray entry = readFile(autostart::entryPath());
        // Whole lines are compared, so an extra argument after the program would fail too.
        QVERIFY2(entry.split('\n').contains(execLine.toUtf8()), entry.constData());

        const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
        // The skip comes after the Exec check, so that check still runs on a machine without the
        // validator.
        if (validator.isEmpty())
            QSKIP("desktop-file-validate is not installed");
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(validator, {autostart::entryPath()});
        QVERIFY(check.waitForFinished());
        const QString said = QString::fromUtf8(check.readAll());
        // Warnings and hints do not fail the row by themselves; a non-zero exit code or an error
        // line does.
        QVERIFY2(check.exitCode() == 0 && !said.contains(": error:"), qPrintable(said));
    }

    // The steps share one home and build on each other, so their order matters: no entry, created,
    // rewritten with a new path, removed.
    void theEntryFollowsTheSetting()
    {
        test::TestHome home;
        const QString path = autostart::entryPath();
        QVERIFY(autostart::apply(false, "lumivane", nullptr)); // nothing to remove
        QVERIFY(!QFile::exists(path));
        QVERIFY(autostart::apply(true, "lumivane", nullptr));
        QVERIFY(QFile::exists(path));
        QVERIFY(autostart::apply(true, "/usr/local/bin/lumivane", nullptr)); // a moved program is followed
        QVERIFY(readFile(path).contains("Exec=\"/usr/local/bin/lumivane\"\n"));
        // The entry on disk names /usr/local/bin/lumivane, so removal must not depend on the
        // program passed here.
        QVERIFY(autostart::apply(false, "lumivane", nullptr));
        QVERIFY(!QFile::exists(path));
    }

    void aUsersOwnEntryIsLeftAlone_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("setting on") << true;
        QTest::newRow("setting off") << false;
    }

    void aUsersOwnEntryIsLeftAlone()
    {
        QFETCH(bool, enabled);
        test::TestHome home;
        const QByteArray own = "[Desktop Entry]\nType=Application\nName=Lumivane\nExec=lumivane --my-way\n";
        writeFile(autostart::entryPath(), own);
        // Leaving the entry alone counts as success in both rows, even though the user's Exec line
        // starts the same program.
        QVERIFY(autostart::apply(enabled, "lumivane", nullptr));
        QCOMPARE(readFile(autostart::entryPath()), own);
    }

    // A plain file in the folder's place blocks the write even for root, which permission bits
    // would not.
    void aFolderThatCannotBeWrittenIsReported()
    {
        test::TestHome home;
        // A file where the autostart folder should be.
        writeFile(QFileInfo(autostart::entryPath()).absolutePath(), "in the way");
        QString error;
        QVERIFY(!autostart::apply(true, "lumivane", &error));
        QVERIFY2(error.contains(autostart::entryPath()), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
