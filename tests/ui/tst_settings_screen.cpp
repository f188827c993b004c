// The settings screen on the real root, reached from the side menu: each switch is kept in the
// user's settings file and acts at once (the tray icon of the host's tray service, the autostart
// entry, the guard of a tunnel that is up); and connecting at start-up to the stored selection.
#include "tests/ui/home_world.h"

#include "app/platform/autostart.h"
#include "app/shell/connect_on_start.h"
#include "app/shell/desktop_integration.h"
#include "app/shell/user_settings.h"
#include "host/linux/tray_service.h"

#include "tests/support/files.h"

#include <QFile>

#include <nlohmann/json.hpp>

using namespace lumivane;
using namespace lumivane::test;
using lumivane::host::TrayService;

class TestSettingsScreen : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeWorld> w;
    TrayService *tray = nullptr;

    nlohmann::json userFile() const
    {
        return nlohmann::json::parse(readFile(userSettingsFilePath()).toStdString(), nullptr, false);
    }

    void openSettings()
    {
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        w->click(w->find("menuButton"));
        QTRY_VERIFY(w->find<QObject>("sideMenu")->property("opened").toBool());
        w->click(w->find("settingsEntry"));
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->current()->objectName(), QStringLiteral("settingsScreen"));
        QTRY_VERIFY(!w->find<QObject>("sideMenu")->property("visible").toBool());
    }

    // What each switch changes outside the file.
    bool applied(const QString &row, bool on) const
    {
        if (row == QLatin1String("showTrayIconRow"))
            return tray->isRequested() == on;
        if (row == QLatin1String("startAtLoginRow"))
            return QFile::exists(autostart::entryPath()) == on;
        if (row == QLatin1String("killSwitchRow") || row == QLatin1String("allowLanRow")) {
            const QList<ScriptedService::Request> sent = w->tunnel.requestsOf("setGuard");
            if (sent.isEmpty())
                return false;
            const QVariantMap guard = sent.last().arguments;
            return guard.value("killSwitch").toString() == (UserSettings::instance()->killSwitch() ? "auto" : "off") &&
                   guard.value("allowLan").toBool() == UserSettings::instance()->allowLan();
        }
        return true; // connect on start acts at the next start (below)
    }

private slots:
    void initTestCase()
    {
        w = std::make_unique<HomeWorld>();
        QVERIFY(w->openHome());
        TrayService::setTrayAvailableForTesting(true);
        tray = new TrayService(&w->messenger, w->view.get(), this);
        startDesktopIntegration(&w->messenger);
        QVERIFY(!tray->isRequested());
    }

    void cleanupTestCase()
    {
        w->view.reset();
        delete tray;
        TrayService::setTrayAvailableForTesting(std::nullopt);
        w.reset();
    }

    // Between "My Account" and the privacy policy; the first switch has the keyboard focus, Space
    // flips it, Escape goes back.
    void theSideMenuLeadsHereAndTheKeyboardWorks()
    {
        QVERIFY(w->reach("connected", "Connected"));
        openSettings();
        QCOMPARE(w->text("settingsTitle"), QStringLiteral("Settings"));
        const QStringList rows{"killSwitchRow", "allowLanRow", "connectOnStartRow", "showTrayIconRow", "startAtLoginRow"};
        qreal above = -1;
        for (const QString &row : rows) {
            QQuickItem *item = w->find(qPrintable(row));
            QVERIFY2(item && w->shows(qPrintable(row)), qPrintable(row));
            const qreal y = item->mapToScene({0, 0}).y();
            QVERIFY2(y > above, qPrintable(row + " is out of order"));
            above = y;
            QVERIFY(!w->text(qPrintable(row + "Summary")).isEmpty());
        }
        // Under the kill switch: where names go, as the tunnel service says.
        QTRY_COMPARE(w->text("dnsLine"), QStringLiteral("DNS: through the VPN (systemd-resolved)"));
        const qreal dnsAt = w->find("dnsLine")->mapToScene({0, 0}).y();
        QVERIFY(dnsAt > w->find("killSwitchRow")->mapToScene({0, 0}).y() && dnsAt < w->find("allowLanRow")->mapToScene({0, 0}).y());
        w->shoot("settings");

        QQuickItem *killSwitch = w->find("killSwitchRowSwitch");
        QTRY_VERIFY(killSwitch->hasActiveFocus());
        QCOMPARE(killSwitch->property("checked").toBool(), true);
        w->tunnel.clearRequests();
        QTest::keyClick(w->view.get(), Qt::Key_Space);
        QTRY_COMPARE(killSwitch->property("checked").toBool(), false);
        QTRY_VERIFY(applied("killSwitchRow", false));
        QTest::keyClick(w->view.get(), Qt::Key_Tab);
        QTRY_VERIFY(w->find("allowLanRowSwitch")->hasActiveFocus());
        QTest::keyClick(w->view.get(), Qt::Key_Space);
        QTRY_VERIFY(UserSettings::instance()->allowLan());
        UserSettings::instance()->setKillSwitch(true);
        UserSettings::instance()->setAllowLan(false);

        QVERIFY(w->reach("disconnected", "Disconnected"));
        QTRY_COMPARE_WITH_TIMEOUT(w->text("dnsLine"), QStringLiteral("DNS: your network's (systemd-resolved)"), 5000);

        QTest::keyClick(w->view.get(), Qt::Key_Escape);
        QVERIFY(w->settlesAt(1));
    }

    // Where the tunnel service cannot honour a switch (Windows: its block holds from a start to its
    // stop and takes the local network too), the screen says what holds, and the local network's
    // row offers nothing that would change nothing.
    void onASystemWhoseBlockIsFixedPerConnection()
    {
        UserSettings *settings = UserSettings::instance();
        settings->setGuardAbilities({false, false, false});
        settings->setAllowLan(true);
        openSettings();
        QVERIFY(w->text("killSwitchRowSummary").endsWith(QStringLiteral("A change applies from the next connection.")));
        QVERIFY(w->text("allowLanRowSummary").startsWith(QStringLiteral("Not on this system")));
        QQuickItem *lan = w->find("allowLanRowSwitch");
        QVERIFY(!lan->isEnabled());
        QCOMPARE(lan->property("checked").toBool(), false);
        QVERIFY(!w->shows("portalProbeRow")); // no service there fetches a check page
        w->shoot("settings-windows");
        w->tunnel.clearRequests();
        w->click(w->find("allowLanRow"));
        QTest::qWait(200);
        QVERIFY(settings->allowLan());
        QVERIFY(w->tunnel.requestsOf("setGuard").isEmpty());

        settings->setGuardAbilities(UserSettings::platformGuardAbilities());
        QTRY_VERIFY(lan->isEnabled());
        QCOMPARE(lan->property("checked").toBool(), true);
        // The check for sign-in pages, off by default, is the user's to turn on.
        QTRY_VERIFY(w->shows("portalProbeRow"));
        QVERIFY(!settings->portalProbe());
        w->click(w->find("portalProbeRowSwitch"));
        QTRY_VERIFY(settings->portalProbe());
        w->click(w->find("portalProbeRowSwitch"));
        QTRY_VERIFY(!settings->portalProbe());
        settings->setAllowLan(false);
        QTest::keyClick(w->view.get(), Qt::Key_Escape);
        QVERIFY(w->settlesAt(1));
    }

    // A click on the row flips the switch; the value is in the file for the next start and has
    // taken effect already. A second click takes both back.
    void eachSwitchIsKeptAndActsAtOnce_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("flipped"); // the file's value after the first click, as JSON
        QTest::addColumn<QString>("restored");
        QTest::newRow("kill switch") << "killSwitchRow"
                                     << "killSwitch"
                                     << "\"off\""
                                     << "\"auto\"";
        QTest::newRow("local network") << "allowLanRow"
                                       << "allowLan"
                                       << "true"
                                       << "false";
        QTest::newRow("connect on start") << "connectOnStartRow"
                                          << "connectOnStart"
                                          << "true"
                                          << "false";
        QTest::newRow("tray icon") << "showTrayIconRow"
                                   << "showTrayIcon"
                                   << "true"
                                   << "false";
        QTest::newRow("start at login") << "startAtLoginRow"
                                        << "startAtLogin"
                                        << "true"
                                        << "false";
    }

    void eachSwitchIsKeptAndActsAtOnce()
    {
        QFETCH(QString, row);
        QFETCH(QString, key);
        QFETCH(QString, flipped);
        QFETCH(QString, restored);
        QVERIFY(w->reach("connected", "Connected")); // so that the guard has a tunnel to change
        openSettings();
        QQuickItem *toggle = w->find(qPrintable(row + "Switch"));
        const bool before = toggle->property("checked").toBool();

        for (const QString &expected : {flipped, restored}) {
            w->tunnel.clearRequests();
            w->click(w->find(qPrintable(row + "Title")));
            const bool on = expected == flipped ? !before : before;
            QTRY_COMPARE(toggle->property("checked").toBool(), on);
            QCOMPARE(QString::fromStdString(userFile().value(key.toStdString(), nlohmann::json()).dump()), expected);
            QTRY_VERIFY2(applied(row, on), qPrintable(row));
            QStringList problems;
            const Settings reloaded = Settings::load(&problems); // what the next start reads
            QCOMPARE(problems, QStringList());
            const Settings &now = settings();
            QCOMPARE(reloaded.killSwitch, now.killSwitch);
            QCOMPARE(reloaded.allowLan, now.allowLan);
            QCOMPARE(reloaded.connectOnStart, now.connectOnStart);
            QCOMPARE(reloaded.showTrayIcon, now.showTrayIcon);
            QCOMPARE(reloaded.startAtLogin, now.startAtLogin);
        }
        navigator()->pop();
        QVERIFY(w->settlesAt(1));
        QVERIFY(w->reach("disconnected", "Disconnected"));
    }

    // Once per process, only signed in, only to a selection the catalogue holds, only when no
    // tunnel is up already.
    void connectingAtStartUp_data()
    {
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("selectionStored");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("connects");
        QTest::newRow("all there") << true << true << true << "disconnected" << true;
        QTest::newRow("switched off") << false << true << true << "disconnected" << false;
        QTest::newRow("not signed in") << true << false << true << "disconnected" << false;
        QTest::newRow("nothing chosen yet") << true << true << false << "disconnected" << false;
        QTest::newRow("tunnel up already") << true << true << true << "connected" << false;
    }

    void connectingAtStartUp()
    {
        QFETCH(bool, setting);
        QFETCH(bool, signedIn);
        QFETCH(bool, selectionStored);
        QFETCH(QString, stage);
        QFETCH(bool, connects);
        w->serveStandardCatalogue();
        QVERIFY(w->reach(stage, stage == "connected" ? "Connected" : "Disconnected"));
        UserSettings::instance()->setConnectOnStart(setting);
        if (signedIn)
            w->store("token", "t-3e81");
        else
            w->forget("token");
        w->forget("selectedServerIndex");
        w->forget("selectedSubServerIndex");
        if (selectionStored) {
            w->store("selectedServerIndex", "1"); // France, Lyon: the second node
            w->store("selectedSubServerIndex", "1");
            QCoro::waitFor(w->provider()->loadSelectedServer());
        }
        w->tunnel.clearRequests();
        resetConnectOnStartForTesting();
        QCOMPARE(QCoro::waitFor(connectOnStart(w->provider())), connects);
        QCOMPARE(QCoro::waitFor(connectOnStart(w->provider())), false); // once
        if (connects) {
            QTRY_COMPARE(w->tunnel.requestsOf("start").size(), 1);
            QCOMPARE(w->tunnel.requestsOf("start").first().arguments.value("serverAddress").toString(),
                     w->nodeB());
            QVERIFY(w->reach("connected", "Connected"));
        } else {
            QTest::qWait(100);
            QVERIFY(w->tunnel.requestsOf("start").isEmpty());
        }
        UserSettings::instance()->setConnectOnStart(false);
        QVERIFY(w->reach("disconnected", "Disconnected"));
    }
};

QTEST_MAIN(TestSettingsScreen)
#include "tst_settings_screen.moc"
