// The tray icon as a desktop sees it: the host's tray service on a real X display and a session bus
// of the test's own (ctest starts it under xvfb-run and dbus-run-session), with a panel played by
// the test (a StatusNotifierWatcher). The icon must register with the panel, even one that starts
// after the client; its tooltip and its menu (read over com.canonical.dbusmenu, as panels do) must
// follow the status; the menu's entries and a click on the icon must do what they say.
#include "host/linux/tray_service.h"

#include "uiengine/event_channel.h"
#include "uiengine/messenger.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QCloseEvent>
#include <QCoroTask>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMutex>
#include <QThread>
#include <QTest>
#include <QWindow>

using namespace lumivane;
using lumivane::host::TrayService;
namespace names = uiengine::services::tray;

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// The panel's side: takes the items that register and says a host shows them. It answers from a
// thread of its own, as a panel in another process would, since Qt asks it with calls that block
// the client's thread.
class Panel : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    explicit Panel(QDBusConnection bus) : m_bus(bus) {}

    bool start()
    {
        return m_bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
               m_bus.registerService(kWatcherService);
    }
    void stop()
    {
        m_bus.unregisterService(kWatcherService);
        m_bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }

    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    // The bus names of the items that registered.
    QStringList items() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_items;
    }

public slots:
    void RegisterStatusNotifierItem(const QString &service)
    {
        const QMutexLocker lock(&m_mutex);
        m_items << service;
    }
    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    QDBusConnection m_bus;
    mutable QMutex m_mutex;
    QStringList m_items;
};

struct MenuEntry
{
    int id = 0;
    QString label;
    bool enabled = true;
    bool separator = false;
};

// One level of a dbusmenu layout: (id, properties, children as variants).
QList<MenuEntry> entriesOf(const QDBusArgument &layout)
{
    QList<MenuEntry> entries;
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const QDBusArgument item = child.variant().value<QDBusArgument>();
        int childId = 0;
        QVariantMap childProperties;
        item.beginStructure();
        item >> childId >> childProperties;
        item.beginArray();
        while (!item.atEnd()) { // no submenus here
            QDBusVariant ignored;
            item >> ignored;
        }
        item.endArray();
        item.endStructure();
        entries.append({childId, childProperties.value(QStringLiteral("label")).toString(),
                        childProperties.value(QStringLiteral("enabled"), true).toBool(),
                        childProperties.value(QStringLiteral("type")).toString() == QLatin1String("separator")});
    }
    layout.endArray();
    layout.endStructure();
    return entries;
}

} // namespace

class TestTrayDesktop : public QObject
{
    Q_OBJECT

    QDBusConnection panelBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
    Panel panel{panelBus};
    QThread panelThread;
    uiengine::Messenger messenger;
    QWindow window;
    TrayService *tray = nullptr;
    QStringList toggles; // the events on the tray's actions channel
    int menuChanges = 0;  // what a panel is told to read the menu again by

    bool update(const QString &status, const QString &toolTip, const QString &toggle, bool toggleEnabled = true)
    {
        const uiengine::MethodResult answer = QCoro::waitFor(uiengine::MethodChannel(&messenger, QString::fromLatin1(uiengine::services::kTray))
                                                                 .invoke(QString::fromLatin1(names::kUpdate),
                                                                         QVariantMap{{names::kStatusArgument, status},
                                                                                     {names::kToolTipArgument, toolTip},
                                                                                     {names::kToggleLabelArgument, toggle},
                                                                                     {names::kToggleEnabledArgument, toggleEnabled}}));
        return answer.ok() && answer.value().toBool();
    }

    // A call from the panel to the item; answered while the event loop runs, as the item is
    // served in this thread.
    QDBusMessage ask(const QString &path, const QString &interface, const QString &method, const QVariantList &arguments = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(panel.items().value(0), path, interface, method);
        call.setArguments(arguments);
        QDBusPendingCall pending = panelBus.asyncCall(call);
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 5000))
            return {};
        return pending.reply();
    }

    QString toolTipShown()
    {
        const QDBusMessage reply =
            ask(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("ToolTip")});
        if (reply.type() != QDBusMessage::ReplyMessage)
            return QStringLiteral("(no answer)");
        // (icon name, pixmaps, title, text)
        const QDBusArgument toolTip = reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
        QString iconName, title, text;
        toolTip.beginStructure();
        toolTip >> iconName;
        toolTip.beginArray();
        while (!toolTip.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            toolTip.beginStructure();
            toolTip >> width >> height >> pixels;
            toolTip.endStructure();
        }
        toolTip.endArray();
        toolTip >> title >> text;
        toolTip.endStructure();
        return title;
    }

    QString menuPath()
    {
        const QDBusMessage reply =
            ask(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        return reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    }

    QList<MenuEntry> menu()
    {
        const QDBusMessage reply = ask(menuPath(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"),
                                       {0, -1, QStringList()});
        if (reply.arguments().size() < 2)
            return {};
        return entriesOf(reply.arguments().at(1).value<QDBusArgument>());
    }

    int entryId(const QString &label)
    {
        for (const MenuEntry &entry : menu())
            if (entry.label == label)
                return entry.id;
        return -1;
    }

    void click(const QString &label)
    {
        ask(menuPath(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
            {entryId(label), QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    }

    bool itemOnBus()
    {
        const QStringList items = panel.items();
        return !items.isEmpty() && panelBus.interface()->isServiceRegistered(items.first());
    }

private slots:
    void menuChanged(const QDBusMessage &) { ++menuChanges; }

    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "runs on an X display (xvfb-run)");
        QVERIFY2(panelBus.isConnected(), "needs a session bus (dbus-run-session)");
        QVERIFY2(!panelBus.interface()->isServiceRegistered(kWatcherService), "the bus must be the test's own");
        panel.moveToThread(&panelThread);
        panelThread.start();
        tray = new TrayService(&messenger, &window, this);
        QCoro::waitFor(uiengine::EventChannel(&messenger, QString::fromLatin1(uiengine::services::kTrayActions))
                           .listen({}, [this](const QVariant &event) { toggles << event.toString(); }));
    }

    void cleanupTestCase()
    {
        delete tray;
        panel.stop();
        panelThread.quit();
        panelThread.wait();
    }

    // A login session may start the client before its panel: the icon waits, and docks once the
    // panel is up.
    void theIconDocksOnceAPanelStarts()
    {
        QVERIFY(!update("Disconnected", "Lumivane: Disconnected", "Connect"));
        QTest::qWait(200);
        QVERIFY(panel.items().isEmpty());
        QVERIFY(panel.start());
        QTRY_COMPARE(panel.items().size(), 1);
        QTRY_VERIFY(itemOnBus());
        QCOMPARE(toolTipShown(), QStringLiteral("Lumivane: Disconnected"));
        QVERIFY(update("Disconnected", "Lumivane: Disconnected", "Connect")); // now a tray shows it
        // A panel keeps the menu it read until the item says it changed.
        for (const char *signal : {"LayoutUpdated", "ItemsPropertiesUpdated"})
            QVERIFY(panelBus.connect(panel.items().first(), menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                     QString::fromLatin1(signal), this, SLOT(menuChanged(QDBusMessage))));
    }

    void theMenuFollowsTheStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<bool>("toggleEnabled");
        QTest::newRow("connected") << "Connected"
                                   << "Lumivane: Connected · Germany"
                                   << "Disconnect" << true;
        QTest::newRow("no provider yet") << "Disconnected"
                                         << "Lumivane: Disconnected"
                                         << "Connect" << false;
        QTest::newRow("disconnected") << "Disconnected"
                                      << "Lumivane: Disconnected"
                                      << "Connect" << true;
    }

    void theMenuFollowsTheStatus()
    {
        QFETCH(QString, status);
        QFETCH(QString, toolTip);
        QFETCH(QString, toggle);
        QFETCH(bool, toggleEnabled);
        const int changesBefore = menuChanges;
        QVERIFY(update(status, toolTip, toggle, toggleEnabled));
        QTRY_COMPARE(toolTipShown(), toolTip);
        QTRY_VERIFY(menuChanges > changesBefore);
        const QList<MenuEntry> entries = menu();
        QCOMPARE(entries.size(), 6);
        QCOMPARE(entries[0].label, toolTip);
        QVERIFY(!entries[0].enabled);
        QVERIFY(entries[1].separator);
        QCOMPARE(entries[2].label, QStringLiteral("Show Lumivane"));
        QCOMPARE(entries[3].label, toggle);
        QCOMPARE(entries[3].enabled, toggleEnabled);
        QVERIFY(entries[4].separator);
        QCOMPARE(entries[5].label, QStringLiteral("Quit"));
    }

    // "Show Lumivane" and a click on the icon bring the window back; the connect/disconnect entry
    // shows it too (a disconnect asks there) and goes to the application.
    void theEntriesDoWhatTheySay()
    {
        QVERIFY(update("Disconnected", "Lumivane: Disconnected", "Connect"));
        window.hide();
        click(QStringLiteral("Show Lumivane"));
        QTRY_VERIFY(window.isVisible());

        window.hide();
        ask(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"), {0, 0});
        QTRY_VERIFY(window.isVisible());

        window.hide();
        toggles.clear();
        click(QStringLiteral("Connect"));
        QTRY_COMPARE(toggles, QStringList{QString::fromLatin1(names::kToggleConnectionEvent)});
        QVERIFY(window.isVisible());
    }

    // With the panel showing the icon, closing the window only hides it; once the icon is
    // removed it leaves the panel and closing ends the program again.
    void closingHidesWhileThePanelShowsTheIcon()
    {
        QVERIFY(update("Disconnected", "Lumivane: Disconnected", "Connect"));
        window.show();
        QCloseEvent close;
        QCoreApplication::sendEvent(&window, &close);
        QVERIFY(!close.isAccepted());
        QVERIFY(!window.isVisible());

        QCoro::waitFor(uiengine::MethodChannel(&messenger, QString::fromLatin1(uiengine::services::kTray))
                           .invoke(QString::fromLatin1(names::kHide)));
        QTRY_VERIFY(!itemOnBus());
        window.show();
        QCloseEvent again;
        QCoreApplication::sendEvent(&window, &again);
        QVERIFY(again.isAccepted());
    }
};

QTEST_MAIN(TestTrayDesktop)
#include "tst_tray_desktop.moc"
