// Desktop notifications on a session bus of the test's own (a private dbus-daemon), with a
// notification service of its own on it: one notification that each new one replaces, no pile on a
// flapping link, and nothing at all where the desktop has no such service.
#include "host/linux/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using lumivane::host::DesktopNotifier;
using namespace std::chrono_literals;

// What a desktop's notification service is asked, recorded.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown
    {
        uint replaces = 0;
        QString summary;
        QString body;
    };
    QList<Shown> shown;

public slots:
    uint Notify(const QString &, uint replacesId, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        shown << Shown{replacesId, summary, body};
        return replacesId ? replacesId : 41;
    }
};

class TestDesktopNotifier : public QObject
{
    Q_OBJECT

    QProcess m_bus;
    QString m_address;

    QDBusConnection connection(const QString &name) { return QDBusConnection::connectToBus(m_address, name); }

private slots:
    void initTestCase()
    {
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--print-address=1"),
                                                    QStringLiteral("--nofork")});
        QVERIFY2(m_bus.waitForStarted(), "dbus-daemon is needed (scripts/setup-deps installs it)");
        QTRY_VERIFY(m_bus.canReadLine());
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    void cleanupTestCase()
    {
        m_bus.terminate();
        QVERIFY(m_bus.waitForFinished(5000));
    }

    void aFlappingLinkShowsOneNotificationThatChanges()
    {
        NotificationService service;
        QDBusConnection desktop = connection(QStringLiteral("desktop"));
        QVERIFY(desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(desktop.registerService(QStringLiteral("org.freedesktop.Notifications")));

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
        desktop.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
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
