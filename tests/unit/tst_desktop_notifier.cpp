// Desktop notifications on a session bus of the test's own (a private dbus-daemon), with a
// notification service of its own on it: one notification that each new one replaces, no pile on a
// flapping link, and nothing at all where the desktop has no such service.
#include "host/linux/desktop_notifier.h"

#include "tests/support/session_bus.h"

#include <QSignalSpy>
#include <QTest>

using lumivane::host::DesktopNotifier;
using lumivane::test::NotificationService;
using namespace std::chrono_literals;

class TestDesktopNotifier : public QObject
{
    Q_OBJECT

    std::unique_ptr<lumivane::test::PrivateSessionBus> m_bus;

    QDBusConnection connection(const QString &name) { return m_bus->connect(name); }

private slots:
    void initTestCase()
    {
        m_bus = std::make_unique<lumivane::test::PrivateSessionBus>();
        QVERIFY2(!m_bus->address().isEmpty(), "dbus-daemon is needed (scripts/setup-deps installs it)");
    }

    void cleanupTestCase() { m_bus.reset(); }

    void aFlappingLinkShowsOneNotificationThatChanges()
    {
        NotificationService service;
        QVERIFY(service.serveOn(connection(QStringLiteral("desktop"))));

        DesktopNotifier notifier(connection(QStringLiteral("client-flapping")));
        notifier.setQuietPeriodForTesting(300ms);
        QSignalSpy delivered(&notifier, &DesktopNotifier::delivered);
        for (int i = 0; i < 10; ++i) {
            notifier.post(QStringLiteral("Connected"), QStringLiteral("Lumivane is connected to Germany."));
            notifier.post(QStringLiteral("Disconnected"), QStringLiteral("Lumivane is disconnected."));
        }
        QVERIFY(delivered.wait());
        QCOMPARE(service.shown.size(), 1); // the rest waits out the quiet period
        QTRY_COMPARE(service.shown.size(), 2);
        // The newest of those that waited, in place of the first.
        QCOMPARE(service.shown[0].summary, QStringLiteral("Connected"));
        QCOMPARE(service.shown[0].replaces, 0u);
        QCOMPARE(service.shown[1].summary, QStringLiteral("Disconnected"));
        QCOMPARE(service.shown[1].replaces, 41u);
        QTest::qWait(400);
        QCOMPARE(service.shown.size(), 2);
        service.withdraw();
    }

    void withoutANotificationServiceNothingIsShown()
    {
        DesktopNotifier notifier(connection(QStringLiteral("client-alone")));
        notifier.post(QStringLiteral("Lumivane"), QStringLiteral("The tunnel could not be set up."));
        QTRY_VERIFY(!notifier.available());
        notifier.post(QStringLiteral("Lumivane"), QStringLiteral("again")); // quietly dropped
        QVERIFY(!notifier.available());
    }
};

QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "tst_desktop_notifier.moc"
