// MainProvider as the screens bind to it: a change in one feature notifies only the properties
// of that feature, and is still announced with `changed()`.
#include "app/core/settings.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/storage/preferences_store.h"

#include "tests/support/fake_tunnel_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "tests/support/test_http_server.h"

#include "uiengine/messenger.h"

#include <QCoroTask>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

using namespace lumivane;
using lumivane::test::FakeTunnelService;
using lumivane::test::j;
using lumivane::test::LogCapture;
using lumivane::test::ScriptedResponse;
using lumivane::test::TestHome;
using lumivane::test::TestHttpServer;

namespace {

// Checks which properties of MainProvider send their notify signal when one feature changes. Each
// value here selects one action in the test's switch; PropertyWatch, created once the provider's
// start-up has settled, records the signals which that action sets off, and the sorted property
// names are compared with the row's list. The messenger has to be installed before the tunnel fake
// and the provider are built, and cleanup() takes it away again. A second test reads an unchanged
// status and expects `changed()` without any property signal.
enum class Change { SpeedSample, PublicIp, Catalogue, StoredSelection, ConnectedStage };

// Watches the notify signal of every property the screens read.
class PropertyWatch
{
public:
    explicit PropertyWatch(const QObject *object)
    {
        const QMetaObject *meta = object->metaObject();
        // Starting at propertyOffset() leaves out inherited properties, such as the objectName of
        // QObject. Spies count from their creation on, so a watch must be made just before the
        // change under test.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (property.hasNotifySignal())
                m_spies.emplace_back(property.name(), std::make_unique<QSignalSpy>(object, property.notifySignal()));
        }
    }

    // Gives each property once, however often it was notified. Properties that share one notify
    // signal have a spy each and are all listed.
    QStringList notified() const
    {
        QStringList names;
        for (const auto &[name, spy] : m_spies)
            if (!spy->isEmpty())
                names << name;
        names.sort();
        return names;
    }

private:
    // QSignalSpy can be neither copied nor moved, so the growing vector holds it through a
    // pointer.
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> m_spies;
};

// Brings expected names into the order of notified(), since QStringList compares element by
// element.
QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

} // namespace

// Lets the enum travel through addColumn and QFETCH. The macro specialises a Qt template and so
// stands outside the anonymous namespace.
Q_DECLARE_METATYPE(Change)

class TestMainProvider : public QObject
{
    Q_OBJECT

private slots:
    // The messenger is a local of each test and is gone by now, so the global pointer to it must
    // not stay. Qt Test calls this after a failed test as well.
    void cleanup() { setAppMessenger(nullptr); }

    void eachChangeNotifiesOnlyItsFeature_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QStringList>("notified");
        const QStringList selection{"selectedServerIndex", "selectedSubServerIndex", "selectedServerName", "selectedServerImage",
                                    "selectedSubServerName"};
        QTest::newRow("speed sample") << Change::SpeedSample << QStringList{"downloadSpeed", "uploadSpeed"};
        QTest::newRow("public IP") << Change::PublicIp << QStringList{"publicIp"};
        QTest::newRow("catalogue loaded") << Change::Catalogue << sorted(selection + QStringList{"hasServers"});
        QTest::newRow("stored selection") << Change::StoredSelection << sorted(selection);
        QTest::newRow("tunnel up") << Change::ConnectedStage << QStringList{"connectionStatus"};
    }

    void eachChangeNotifiesOnlyItsFeature()
    {
        QFETCH(Change, change);
        QFETCH(QStringList, notified);
        TestHome home;
        LogCapture log;
        uiengine::Messenger messenger;
        setAppMessenger(&messenger);
        FakeTunnelService tunnel(&messenger);
        TestHttpServer services; // account backend, speed probe, IP echo
        QVERIFY(services.listen());
        // All three service addresses lead to the local server, and they are set before the
        // provider exists, so that its start-up sees them too.
        Settings values = Settings::defaults();
        values.backendBaseUrl = services.baseUrl();
        values.speedProbeUrl = services.baseUrl() + "/probe";
        values.publicIpServiceUrl = services.baseUrl() + "/ip";
        setSettingsForTesting(values);
        services.route("GET", "/probe", ScriptedResponse{200, QByteArray(4096, 'x')});
        services.route("GET", "/ip", ScriptedResponse{200, "192.0.2.44", "text/plain"});
        services.route("GET", "/api/servers",
                       ScriptedResponse::json(200, j("{'servers':[{'id':1,'image':'https://cdn.example/1.png','name':'Germany',"
                                                     "'platforms':{'android':true,'ios':true,'macos':true,'windows':true},"
                                                     "'type':'free','status':1,'created_at':'2024-05-01T10:20:30.000000Z',"
                                                     "'sub_servers':[]}]}")));
        MainProvider provider;
        // Signals from start-up would otherwise be counted as effects of the change below.
        QTest::qWait(30); // the VPN provider's own start-up

        PropertyWatch watch(&provider);
        QSignalSpy changed(&provider, &MainProvider::changed);
        switch (change) {
        case Change::SpeedSample:
            // waitFor returns when the task is complete, so the signals it raised are already in
            // the spies at the comparison.
            QCoro::waitFor(provider.pleaseCheckNetworkSpeed());
            break;
        case Change::PublicIp:
            QCoro::waitFor(provider.getPublicIp());
            break;
        case Change::Catalogue:
            QCoro::waitFor(provider.pleaseGetServers());
            break;
        case Change::StoredSelection: {
            PreferencesStore *store = QCoro::waitFor(PreferencesStore::instance());
            // Written straight to the store, behind the provider's back: only loadSelectedServer()
            // can bring the change into the properties. The indexes are stored as text.
            QCoro::waitFor(store->setString("selectedServerIndex", "3"));
            QCoro::waitFor(store->setString("selectedSubServerIndex", "1"));
            QCoro::waitFor(provider.loadSelectedServer());
            break;
        }
        case Change::ConnectedStage:
            tunnel.setStage("connected");
            QTRY_COMPARE(provider.getConnectionStage(), QStringLiteral("Connected")); // each tick asks again
            break;
        }
        QCOMPARE(watch.notified(), notified);
        // The number of announcements is left open here; the test below fixes it at one for a
        // single status read.
        QVERIFY(!changed.isEmpty());
    }

    // A tick that finds the status as it was announces, but re-evaluates no binding.
    void anUnchangedValueIsAnnouncedButNotNotified()
    {
        TestHome home;
        LogCapture log;
        uiengine::Messenger messenger;
        setAppMessenger(&messenger);
        FakeTunnelService tunnel(&messenger);
        MainProvider provider;
        QTest::qWait(30);
        // This first read settles the status before the watch begins, so that the second one finds
        // nothing new.
        QCOMPARE(provider.getConnectionStage(), QStringLiteral("Disconnected"));

        PropertyWatch watch(&provider);
        QSignalSpy changed(&provider, &MainProvider::changed);
        QCOMPARE(provider.getConnectionStage(), QStringLiteral("Disconnected"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(watch.notified(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestMainProvider)
#include "tst_main_provider.moc"
