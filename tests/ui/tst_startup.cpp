// Start-up of the real client: the host window, the module's window set-up, the stores and the
// first screen; and the host's refusal to start without its module.
#include "app/shell/window_setup.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What one run of the probe leaves behind: its exit code, the JSON object it prints on standard
// output, the text of its log file and its standard error. Output that is not a JSON object gives
// an empty report, and a log file that cannot be opened an empty log, so the checks on those
// fields fail instead of passing by accident.
struct Run
{
    int exitCode = -1;
    QJsonObject report;
    QString log;
    QString stderrText;
};

// Runs the start-up probe in a home of its own; `prepare` may spoil that home first.
Run runProbe(const QString &windowState, const std::function<void(const QString &home)> &prepare = {})
{
    QTemporaryDir home;
    // Called after the folder exists and before the process starts, so the start-up finds whatever
    // the hook leaves there.
    if (prepare)
        prepare(home.path());
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The three XDG variables point into the temporary folder, so a run starts without the files
    // of the user who runs the tests, or those of an earlier run.
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_STATE_HOME", home.path() + "/state");
    // Qt's offscreen platform makes windows without a display server.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    probe.setProcessEnvironment(env);
    // The data folder is the first argument; the window state follows only when there is one,
    // because an empty string would reach the probe as an argument of its own.
    QStringList args{QStringLiteral(LUMIVANE_DATA_DIR)};
    if (!windowState.isEmpty())
        args << windowState;
    probe.start(QStringLiteral(STARTUP_PROBE), args);
    probe.waitForFinished(30000);
    Run run;
    run.exitCode = probe.exitCode();
    run.report = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    run.stderrText = QString::fromUtf8(probe.readAllStandardError());
    // Has to be read before the return: QTemporaryDir deletes the folder, log included, when
    // `home` goes out of scope.
    QFile log(home.path() + "/state/lumivane/lumivane.log");
    if (log.open(QIODevice::ReadOnly))
        run.log = QString::fromUtf8(log.readAll());
    return run;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    // Whatever state the window starts in, the same checks must hold at the end. The empty text of
    // the first row means that no option is passed.
    void theWindowEndsFixedAndCentred_data()
    {
        QTest::addColumn<QString>("initialState");
        QTest::newRow("normal") << "";
        QTest::newRow("maximised") << "--maximized";
        QTest::newRow("minimised") << "--minimized";
        QTest::newRow("full screen") << "--fullscreen";
    }

    void theWindowEndsFixedAndCentred()
    {
        QFETCH(QString, initialState);
        const Run run = runProbe(initialState);
        QCOMPARE(run.exitCode, 0);
        const QJsonObject &r = run.report;
        // A key missing from the report reads as false or 0, so a probe that printed nothing fails
        // here, with its standard error as the message.
        QVERIFY2(r["settled"].toBool(), qPrintable(run.stderrText));
        QCOMPARE(r["title"].toString(), QStringLiteral("lumivane"));
        QCOMPARE(r["states"].toInt(), int(Qt::WindowNoState));
        QCOMPARE(QSize(r["width"].toInt(), r["height"].toInt()), QSize(400, 800));
        // Equal minimum and maximum sizes are what make the window fixed.
        QCOMPARE(QSize(r["minWidth"].toInt(), r["minHeight"].toInt()), QSize(400, 800));
        QCOMPARE(QSize(r["maxWidth"].toInt(), r["maxHeight"].toInt()), QSize(400, 800));
        const QRect area(r["areaX"].toInt(), r["areaY"].toInt(), r["areaWidth"].toInt(), r["areaHeight"].toInt());
        // The expected place is worked out from the area the probe reports, so the check does not
        // depend on a screen size; centring() pins the rule itself with numbers.
        QCOMPARE(QPoint(r["x"].toInt(), r["y"].toInt()), lumivane::centredPosition({400, 800}, area));
        QVERIFY(r["transparent"].toBool());
        QVERIFY(r["onboarding"].toBool());
        QVERIFY(run.log.contains("🖥️ Running on Linux platform\n✅ Storage initialized successfully\n"));
    }

    void centring_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QPoint>("expected");
        // Half the spare room goes before the window, counted from the area's own origin: x =
        // (1920 - 400) / 2 = 760, y = (1040 - 800) / 2 = 120. On the second display x = 1920 +
        // (1280 - 400) / 2 = 2360. In the last row the height has no room to spare (570 - 800 is
        // negative), so y stays at the area's top, 30.
        QTest::newRow("full hd") << QRect(0, 0, 1920, 1040) << QPoint(760, 120);
        QTest::newRow("second display") << QRect(1920, 0, 1280, 1024) << QPoint(2360, 112);
        QTest::newRow("display smaller than the window") << QRect(0, 30, 800, 570) << QPoint(200, 30);
    }

    void centring()
    {
        QFETCH(QRect, area);
        QFETCH(QPoint, expected);
        QCOMPARE(lumivane::centredPosition({400, 800}, area), expected);
    }

    // A document store that cannot be opened is logged; the first screen still comes up.
    void aStoreThatCannotOpenIsLoggedAndTheSplashStillShows()
    {
        const Run run = runProbe({}, [](const QString &home) {
            QDir().mkpath(home + "/data");
            // Opening the file for writing creates it, and a folder of the same name can then not
            // be made. The log lies under "state", so it can still be written.
            QFile blocker(home + "/data/lumivane"); // a file where the store folder belongs
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        });
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.report["onboarding"].toBool());
        QVERIFY2(run.log.contains("❌ Error initializing storage: cannot create the storage folder "), qPrintable(run.log));
        QVERIFY(!run.log.contains("✅ Storage initialized successfully"));
    }

    void theHostRefusesToStartWithoutItsModule()
    {
        QTemporaryDir dir;
        // Only the executable is copied. The module is looked for under "data" beside it, as the
        // expected message shows, and that folder does not exist here.
        QVERIFY(QFile::copy(QStringLiteral(LUMIVANE_HOST), dir.filePath("lumivane")));
        QFile::setPermissions(dir.filePath("lumivane"), QFileDevice::ExeOwner | QFileDevice::ReadOwner);
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        host.setProcessEnvironment(env);
        host.start(dir.filePath("lumivane"));
        QVERIFY(host.waitForFinished(20000));
        // Tells an orderly refusal from a crash; the exit code means something only after a normal
        // exit.
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 1);
        const QString err = QString::fromUtf8(host.readAllStandardError());
        QVERIFY2(err.contains("lumivane: cannot start: application module not found: " + dir.filePath("data/app.so")),
                 qPrintable(err));
    }
};

// This process opens no window itself, so a core application is enough.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
