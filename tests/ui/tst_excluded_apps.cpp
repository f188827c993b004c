// Apps outside the VPN on the real root: the list of installed applications read from a fixture
// set of desktop entries (which ones a menu would show, by ID, with their names and icons),
// searched, chosen (kept in the user's settings and handed to the tunnel service at once and with
// the next start) and launched outside; the settings row that leads there and the home screen's
// line while connected.
#include "tests/ui/home_world.h"

#include "app/exclusions/desktop_apps.h"
#include "app/exclusions/excluded_apps.h"
#include "app/shell/user_settings.h"

#include "tests/support/files.h"

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

using namespace lumivane;
using namespace lumivane::test;

namespace {

const QByteArray kIcon = "<svg xmlns='http://www.w3.org/2000/svg' width='48' height='48'>"
                         "<rect x='4' y='4' width='40' height='40' rx='10' fill='#2f6fdf'/></svg>";

} // namespace

class TestExcludedApps : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeWorld> w;
    QTemporaryDir fixture;

    QString userApps() const { return fixture.filePath(QStringLiteral("home/applications")); }
    QString systemApps() const { return fixture.filePath(QStringLiteral("system/applications")); }

    void entry(const QString &folder, const QString &file, const QByteArray &text)
    {
        const QString path = QDir(folder).filePath(file);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text);
    }

    QStringList shownNames() const
    {
        QStringList names;
        ExcludedApps *apps = ExcludedApps::instance();
        for (int row = 0; row < apps->rowCount(); ++row)
            names << apps->data(apps->index(row), ExcludedApps::NameRole).toString();
        return names;
    }

    // A row's control: delegates hang in the list's visual tree, not below the screen's objects.
    QQuickItem *rowItem(const QString &name) const
    {
        const QList<QQuickItem *> found = HomeWorld::itemsNamed(w->current(), name);
        return found.isEmpty() ? nullptr : found.first();
    }

    void openList()
    {
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        navigator()->push(QStringLiteral("SettingsScreen"));
        QVERIFY(w->settlesAt(2));
        QVERIFY(w->shows("excludedAppsRow"));
        w->click(w->find("excludedAppsRow"));
        QVERIFY(w->settlesAt(3));
        QCOMPARE(w->current()->objectName(), QStringLiteral("excludedAppsScreen"));
    }

private slots:
    void initTestCase()
    {
        const QString icon = fixture.filePath(QStringLiteral("player.svg"));
        QFile iconFile(icon);
        QVERIFY(iconFile.open(QIODevice::WriteOnly));
        iconFile.write(kIcon);
        iconFile.close();
        entry(systemApps(), "org.test.Player.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Player\nIcon=" + icon.toUtf8() + "\nExec=player --fresh %U\n");
        entry(systemApps(), "alpha.desktop",
              "[Desktop Entry]\nType=Application\nName=Alpha Browser\nName[xx]=Other\nExec=\"/opt/alpha dir/alpha\" %u\n"
              "[Desktop Action New]\nName=Ignored\nExec=none\n");
        entry(systemApps(), "vendor/tools/editor.desktop", "[Desktop Entry]\nType=Application\nName=Zed Editor\nExec=zed\n");
        entry(systemApps(), "helper.desktop", "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\nExec=helper\n");
        entry(systemApps(), "site.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=http://127.0.0.1/\n");
        entry(systemApps(), "removed.desktop", "[Desktop Entry]\nType=Application\nName=Removed\nExec=removed\n");
        entry(systemApps(), "app.lumivane.Lumivane.desktop", "[Desktop Entry]\nType=Application\nName=Lumivane\nExec=lumivane\n");
        // The user's folder comes first: its entry of an ID hides the system's.
        entry(userApps(), "removed.desktop", "[Desktop Entry]\nType=Application\nName=Removed\nHidden=true\nExec=removed\n");
        entry(userApps(), "alpha.desktop", "[Desktop Entry]\nType=Application\nName=Alpha Browser\nExec=\"/opt/alpha dir/alpha\" %u\n");
        ExcludedApps::instance()->setDirectoriesForTesting({userApps(), systemApps()});

        w = std::make_unique<HomeWorld>();
        QVERIFY(w->openHome());
    }

    void cleanupTestCase()
    {
        w.reset();
    }

    void execLinesSplitAsTheFormatQuotes_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("field codes go") << "player --fresh %U %f" << QStringList{"player", "--fresh"};
        QTest::newRow("quoted with blanks") << "\"/opt/alpha dir/alpha\" --x" << QStringList{"/opt/alpha dir/alpha", "--x"};
        QTest::newRow("escapes in quotes") << "sh -c \"echo \\\"hi\\\"\"" << QStringList{"sh", "-c", "echo \"hi\""};
        QTest::newRow("a literal percent") << "tool 100%%" << QStringList{"tool", "100%"};
        QTest::newRow("an empty quoted argument") << "tool \"\" x" << QStringList{"tool", "", "x"};
    }

    void execLinesSplitAsTheFormatQuotes()
    {
        QFETCH(QString, exec);
        QFETCH(QStringList, arguments);
        QCOMPARE(execArguments(exec), arguments);
    }

    // What a menu would show, by name; searched by name or ID, case aside.
    void theListShowsAndSearchesTheInstalledApplications()
    {
        openList();
        QCOMPARE(shownNames(), (QStringList{"Alpha Browser", "Test Player", "Zed Editor"}));
        QCOMPARE(ExcludedApps::instance()->data(ExcludedApps::instance()->index(2), ExcludedApps::DesktopIdRole).toString(),
                 QStringLiteral("vendor-tools-editor"));
        QTRY_COMPARE(w->find("appList")->property("count").toInt(), 3);
        QVERIFY(!ExcludedApps::instance()->data(ExcludedApps::instance()->index(1), ExcludedApps::IconSourceRole).toString().isEmpty());

        QTRY_VERIFY(w->find("appSearch")->hasActiveFocus());
        w->type(QStringLiteral("PLAY"));
        QTRY_COMPARE(shownNames(), QStringList{"Test Player"});
        QTRY_COMPARE(w->find("appList")->property("count").toInt(), 1);
        ExcludedApps::instance()->setSearchText(QStringLiteral("vendor-tools"));
        QCOMPARE(shownNames(), QStringList{"Zed Editor"});
        ExcludedApps::instance()->setSearchText(QStringLiteral("nothing like it"));
        QTRY_VERIFY(w->shows("noAppsMatch"));
        ExcludedApps::instance()->setSearchText({});
        QCOMPARE(shownNames().size(), 3);
    }

    // A switch keeps the choice in the user's settings file and hands it to the tunnel service at
    // once; the next start carries it; the launch action starts the entry's program outside.
    void aChoiceIsKeptAndApplied()
    {
        openList();
        w->tunnel.clearRequests();
        QQuickItem *toggle = nullptr;
        QTRY_VERIFY((toggle = rowItem(QStringLiteral("app_org.test.PlayerSwitch"))));
        w->click(toggle);
        QTRY_COMPARE(UserSettings::instance()->excludedApps(), QStringList{"org.test.Player"});
        QTRY_COMPARE(toggle->property("checked").toBool(), true);
        const nlohmann::json file = nlohmann::json::parse(readFile(userSettingsFilePath()).toStdString(), nullptr, false);
        QCOMPARE(QString::fromStdString(file.value("excludedApps", nlohmann::json()).dump()), QStringLiteral("[\"org.test.Player\"]"));
        QTRY_COMPARE(w->tunnel.requestsOf("setExcludedApps").size(), 1);
        QCOMPARE(w->tunnel.requestsOf("setExcludedApps").last().arguments.value("apps").toStringList(), QStringList{"org.test.Player"});
        w->shoot("excluded-apps");

        w->click(rowItem(QStringLiteral("app_alphaLaunch")));
        QTRY_COMPARE(w->tunnel.requestsOf("launchOutside").size(), 1);
        QCOMPARE(w->tunnel.requestsOf("launchOutside").last().arguments.value("command").toStringList(),
                 QStringList{"/opt/alpha dir/alpha"});

        QCOMPARE(w->text("excludedAppsTitle"), QStringLiteral("Apps outside the VPN"));
        QTest::keyClick(w->view.get(), Qt::Key_Escape);
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->text("excludedAppsRowSummary"), QStringLiteral("1 application goes around the VPN."));
    }

    // While connected the home screen says how many are outside; a tap opens the list. Not
    // before the connection is up, nor when none are chosen.
    void theHomeLineWhileConnected()
    {
        UserSettings::instance()->setExcludedApps({"org.test.Player", "alpha"});
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        QVERIFY(w->reach("connecting", "Connecting"));
        QVERIFY(!w->shows("excludedAppsLine"));
        QVERIFY(w->reach("connected", "Connected"));
        QTRY_VERIFY(w->shows("excludedAppsLine"));
        QCOMPARE(w->text("excludedAppsLineText"), QStringLiteral("2 apps outside the VPN"));
        w->shoot("home-apps-outside");
        w->click(w->find("excludedAppsLine"));
        QVERIFY(w->settlesAt(2));
        QCOMPARE(w->current()->objectName(), QStringLiteral("excludedAppsScreen"));
        navigator()->replaceAll(QStringLiteral("Home"));
        QVERIFY(w->settlesAt(1));
        UserSettings::instance()->setExcludedApps({});
        QTRY_VERIFY(!w->shows("excludedAppsLine"));
        QVERIFY(w->reach("disconnected", "Disconnected"));
    }
};

QTEST_MAIN(TestExcludedApps)
#include "tst_excluded_apps.moc"
