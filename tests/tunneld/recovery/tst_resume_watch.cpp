/*
 * Drives ResumeWatch through its two sources of a wake-up, PrepareForSleep signals on a private
 * bus and a clock the test supplies, and counts the resumed signals that follow. The bus must be
 * up and named in DBUS_SYSTEM_BUS_ADDRESS before the first use of the system bus, so initTestCase
 * does that ahead of the tests. Signals go out through sleepSignal and arrive in the event loop,
 * so results are waited for and not read at once. What the watch logs is collected in
 * g_watchLines, which init empties before each test row.
 */
#include "recovery/resume_watch.h"
#include "open_bus_config.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace lumivane::tunneld;
using namespace std::chrono_literals;

namespace {

QStringList g_watchLines;
QtMessageHandler g_previous = nullptr;

// The category is compared as text, since two pointers to equal names may differ. The message then
// goes on to the earlier handler, so the test's own output keeps it.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QByteArray(context.category) == "lumivane.tunneld.watch")
        g_watchLines << text;
    g_previous(type, context, text);
}

int linesWith(const QString &part)
{
    int n = 0;
    for (const QString &line : g_watchLines)
        n += line.contains(part);
    return n;
}

} // namespace

// A private system bus of our own (a dbus-daemon with an open policy) with a stand-in logind on
// it: its own connection owns logind's name and sends PrepareForSleep as logind does.
class ResumeWatchTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { g_watchLines.clear(); }

    void toldByLogind_data();
    void toldByLogind();
    void logindThatComesLater();
    void withoutBus();
    void toldByTheClocks_data();
    void toldByTheClocks();

private:
    QDBusConnection connection(const QString &name) { return QDBusConnection::connectToBus(m_address, name); }
    void sleepSignal(QDBusConnection &from, bool sleeping);
    QDBusConnection logind();

    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;
};

void ResumeWatchTest::initTestCase()
{
    g_previous = qInstallMessageHandler(capture);
    QVERIFY(m_dir.isValid());
    bool started = false;
    // Two failures are kept apart: a daemon that could not be started skips the tests, while one
    // that started without giving an address fails them.
    m_address = startOpenBus(m_bus, m_dir.path(), &started);
    if (!started)
        QSKIP("dbus-daemon is not installed (scripts/setup-deps installs it)");
    QVERIFY(!m_address.isEmpty());
    // Before anything in this process has looked for the system bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
    // Qt keeps the system bus connection it opens first, so this call ties the whole process to
    // the private bus.
    QVERIFY(QDBusConnection::systemBus().isConnected());
}

void ResumeWatchTest::cleanupTestCase()
{
    m_bus.terminate();
    m_bus.waitForFinished();
    qInstallMessageHandler(g_previous);
}

QDBusConnection ResumeWatchTest::logind()
{
    QDBusConnection standIn = connection(QStringLiteral("logind"));
    if (!standIn.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")))
        standIn.registerService(QStringLiteral("org.freedesktop.login1"));
    return standIn;
}

// True means going to sleep, false means awake again. A failed QVERIFY here leaves this helper
// alone; the calling test runs on, already marked as failed.
void ResumeWatchTest::sleepSignal(QDBusConnection &from, bool sleeping)
{
    QDBusMessage message =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("PrepareForSleep"));
    message << sleeping;
    QVERIFY(from.send(message));
    // A call after it returns once the bus has passed the signal on.
    from.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

void ResumeWatchTest::toldByLogind_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("resumes");
    // Each story ends with logind's "woke up", which a started marker watch also hears: by then
    // the watch under test has heard everything before it too.
    QTest::newRow("going to sleep is not waking up") << "sleep" << 1;
    // One wake-up sent in the "wake" branch and the closing one make 2.
    QTest::newRow("every wake-up is told") << "wake" << 2;
    QTest::newRow("someone else's PrepareForSleep is not heard") << "impostor" << 1;
    QTest::newRow("a stopped watch hears nothing") << "stop" << 0;
    QTest::newRow("nor one never started") << "unstarted" << 0;
    QTest::newRow("started again, it hears again") << "restart" << 1;
    QTest::newRow("the clocks told of this wake-up already") << "clocksFirst" << 1;
}

void ResumeWatchTest::toldByLogind()
{
    QFETCH(QString, before);
    QFETCH(int, resumes);
    QDBusConnection standIn = logind();

    ResumeWatch marker;
    marker.start();
    ResumeWatch watch;
    QSignalSpy told(&watch, &ResumeWatch::resumed);
    QSignalSpy markerTold(&marker, &ResumeWatch::resumed);
    int reads = 0;
    // The first reading is 0 and the later ones 60, so the clocks show a single jump of 60 s. The
    // marker has no such clock and still counts logind's signals alone. Expecting 1 in the end
    // proves that logind's word about the same wake-up is not told twice.
    if (before == "clocksFirst")
        watch.setClockForTest([&] { return std::chrono::seconds(reads++ ? 60 : 0); }, 5ms);
    if (before != "unstarted")
        watch.start();
    if (before == "sleep") {
        sleepSignal(standIn, true);
    } else if (before == "wake") {
        sleepSignal(standIn, false);
        // A second wake-up, much later.
        QTRY_COMPARE(markerTold.count(), 1);
    } else if (before == "impostor") {
        // Path, interface and member are the same as logind's; what differs is the sender, a
        // connection that does not own logind's name.
        QDBusConnection impostor = connection(QStringLiteral("impostor"));
        sleepSignal(impostor, false);
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    } else if (before == "clocksFirst") {
        QTRY_COMPARE(told.count(), 1);
    } else if (before == "stop" || before == "restart") {
        watch.stop();
        if (before == "restart")
            watch.start();
    }
    // Taken after the branches because "wake" has already brought the marker to 1 and waits for 2
    // below, while the other stories wait for 1.
    const int markerBefore = markerTold.count();
    sleepSignal(standIn, false);
    QTRY_COMPARE(markerTold.count(), markerBefore + 1);
    QCOMPARE(told.count(), resumes);
}

void ResumeWatchTest::logindThatComesLater()
{
    // Closing the connection gives up logind's name. The bus handles that in its own time, hence
    // the wait before the watch starts.
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    QTRY_VERIFY(!QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")));
    ResumeWatch watch;
    QSignalSpy told(&watch, &ResumeWatch::resumed);
    watch.start();
    QTRY_COMPARE(linesWith("logind is not on the system bus"), 1);
    watch.stop();
    watch.start(); // said once is enough

    // The name appears while the watch is already running, so it must pick logind up without
    // another start.
    QDBusConnection standIn = logind();
    sleepSignal(standIn, false);
    QTRY_COMPARE(told.count(), 1);
    QCOMPARE(linesWith("logind is not on the system bus"), 1);
}

void ResumeWatchTest::withoutBus()
{
    // Nothing listens at this path, so the watch gets a connection that is not connected. It must
    // count as running all the same, and say so once over two starts.
    ResumeWatch watch(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=") + m_dir.filePath("no-bus"), QStringLiteral("absent")));
    watch.start();
    QVERIFY(watch.isRunning());
    watch.stop();
    watch.start();
    QCOMPARE(linesWith("no system bus"), 1);
    watch.stop();
    QVERIFY(!watch.isRunning());
}

void ResumeWatchTest::toldByTheClocks_data()
{
    QTest::addColumn<QList<int>>("asleep"); // seconds asleep, as read at successive checks
    QTest::addColumn<int>("resumes");
    QTest::newRow("no sleep") << QList<int>{0, 0, 0, 0} << 0;
    // A jump between two checks is what counts: 0 to 4 is told once, and the repeated 4s add
    // nothing. With 3 s not told in the next row, the limit lies above 3 and at most at 4.
    QTest::newRow("4 s asleep") << QList<int>{0, 4, 4, 4} << 1;
    QTest::newRow("3 s is not enough") << QList<int>{0, 3, 3, 3} << 0;
    // Eight seconds in total, but 2 at a time, so no single step reaches the limit.
    QTest::newRow("short naps do not add up") << QList<int>{0, 2, 4, 6, 8} << 0;
    QTest::newRow("two long sleeps") << QList<int>{0, 60, 60, 120, 120} << 2;
    // Asleep before start: the clocks count from the start.
    QTest::newRow("while stopped") << QList<int>{100, 100, 100} << 0;
}

void ResumeWatchTest::toldByTheClocks()
{
    QFETCH(QList<int>, asleep);
    QFETCH(int, resumes);
    ResumeWatch watch(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=") + m_dir.filePath("no-bus"), QStringLiteral("absent")));
    int reads = 0;
    // Past the end of the list the last value repeats, so extra checks see no further jump.
    watch.setClockForTest([&] { return std::chrono::seconds(asleep.value(reads++, asleep.last())); }, 5ms);
    QSignalSpy told(&watch, &ResumeWatch::resumed);
    watch.start();
    // One reading beyond the list shows that the check which took its last entry is over, so a
    // resume it caused is already counted.
    QTRY_VERIFY(reads > asleep.size());
    watch.stop();
    QCOMPARE(told.count(), resumes);
}

QTEST_GUILESS_MAIN(ResumeWatchTest)
#include "tst_resume_watch.moc"
