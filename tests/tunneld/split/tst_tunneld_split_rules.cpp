// The pieces of the exclusions that need no tunnel: which systemd scopes belong to a chosen
// desktop application, where cgroup v2 is mounted, how nft names a cgroup, and the record.
#include "split/cgroup_tree.h"
#include "split/split_rules.h"
#include "split/split_tunnel.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>

using namespace lumivane::tunneld;

// Feeds fixed strings and hand-built values to the exclusion helpers and compares what comes back.
// Each slot ending in _data fills a table, and QtTest runs the slot of the same name without the
// suffix once per row; the remaining slots keep their inputs inline. The class has no fields, so
// no slot depends on another having run first.
class TunneldSplitRulesTest : public QObject
{
    Q_OBJECT
private slots:
    void scopeBelongsToItsDesktopId_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("desktopId");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("plain") << "app-firefox-1234.scope" << "firefox" << true;
        QTest::newRow("launcher") << "app-gnome-firefox-1234.scope" << "firefox" << true;
        QTest::newRow("reverse DNS, random part") << "app-org.gnome.Terminal-a1b2c3.scope" << "org.gnome.Terminal" << true;
        // The C++ literal holds the text \x2d, systemd's escape for a dash inside a name. A bare
        // dash separates the fields, so the ID firefox-esr has to be matched through its escaped
        // form.
        QTest::newRow("dash escaped") << "app-gnome-firefox\\x2desr-88.scope" << "firefox-esr" << true;
        QTest::newRow("flatpak") << "app-flatpak-org.mozilla.firefox-77.scope" << "org.mozilla.firefox" << true;
        // The whole ID field counts: firefox\x2desr stands for firefox-esr, so a match that
        // stopped after "firefox" would take in a different application.
        QTest::newRow("a longer ID is another") << "app-firefox\\x2desr-88.scope" << "firefox" << false;
        QTest::newRow("a prefix of the ID is another") << "app-fire-88.scope" << "firefox" << false;
        QTest::newRow("service, not scope") << "app-firefox@1234.service" << "firefox" << false;
        QTest::newRow("no random part") << "app-firefox.scope" << "firefox" << false;
        // One launcher field may stand between "app-" and the ID, as in
        // app-gnome-firefox-1234.scope; "a-b" makes two.
        QTest::newRow("two launchers") << "app-a-b-firefox-1.scope" << "firefox" << false;
        // Used as a pattern, fire.* would match firefox, so this row fails if the ID reaches a
        // regular expression unescaped.
        QTest::newRow("regex in the ID is text") << "app-firefox-1.scope" << "fire.*" << false;
        QTest::newRow("session scope") << "session-2.scope" << "session" << false;
    }

    void scopeBelongsToItsDesktopId()
    {
        QFETCH(QString, unit);
        QFETCH(QString, desktopId);
        QFETCH(bool, belongs);
        QCOMPARE(scopeBelongsTo(unit, desktopId), belongs);
    }

    void cgroupMountIsFound_data()
    {
        QTest::addColumn<QByteArray>("mountinfo");
        QTest::addColumn<QString>("mount");
        // In a mountinfo line the fourth field is the mounted root, the fifth the mount point, and
        // the filesystem type follows the lone dash. The type here is cgroup, which must not pass
        // for cgroup2.
        const QByteArray v1 = "30 25 0:26 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n";
        QTest::newRow("unified") << QByteArray("28 22 0:25 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n")
                                 << "/sys/fs/cgroup";
        // The tmpfs and v1 lines come first, so the search has to go on past them to the third
        // line.
        QTest::newRow("hybrid") << QByteArray("27 22 0:24 / /sys/fs/cgroup rw - tmpfs tmpfs ro,mode=755\n" + v1 +
                                              "29 27 0:25 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n")
                                << "/sys/fs/cgroup/unified";
        // The kernel writes a space in a path as octal \040, which has to be decoded before the
        // path is usable.
        QTest::newRow("elsewhere") << QByteArray("40 22 0:40 / /mnt/cg\\040two rw - cgroup2 none rw\n") << "/mnt/cg two";
        // The root field is /user.slice instead of /, so this mount shows only part of the
        // hierarchy and does not count as found.
        QTest::newRow("a cgroup namespace's view") << QByteArray("28 22 0:25 /user.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n")
                                                   << QString();
        QTest::newRow("v1 only") << v1 << QString();
    }

    void cgroupMountIsFound()
    {
        QFETCH(QByteArray, mountinfo);
        QFETCH(QString, mount);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("mountinfo")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(mountinfo);
        // Closing flushes the buffered text, which the function then reads by file name.
        file.close();
        // No mount becomes a null QString, which compares equal to the empty expectation in the
        // table.
        QCOMPARE(findCgroup2Mount(file.fileName()).value_or(QString()), mount);
    }

    void cgroupNamesAndLevels()
    {
        // The name is relative to /sys/fs/cgroup, not to the cgroup2 mount, so "unified" stays in
        // it on a hybrid layout.
        QCOMPARE(nftCgroupPath(QStringLiteral("/sys/fs/cgroup/unified/lumivane-excluded")), QStringLiteral("unified/lumivane-excluded"));
        QCOMPARE(nftCgroupPath(QStringLiteral("/sys/fs/cgroup/lumivane-excluded/user-1000/")),
                 QStringLiteral("lumivane-excluded/user-1000"));
        QCOMPARE(nftCgroupPath(QStringLiteral("/mnt/cg/x")), QString());
        // Levels count from the mount itself: a/b below it gives 2, although nft's name for that
        // folder has three parts.
        QCOMPARE(cgroupLevel(QStringLiteral("/sys/fs/cgroup/unified"), QStringLiteral("/sys/fs/cgroup/unified/a/b")), 2);
        QCOMPARE(cgroupLevel(QStringLiteral("/sys/fs/cgroup"), QStringLiteral("/sys/fs/cgroup/lumivane-excluded")), 1);
        // cgroupx shares the leading text but is not below the mount, hence -1; the comparison
        // must respect the slash.
        QCOMPARE(cgroupLevel(QStringLiteral("/sys/fs/cgroup"), QStringLiteral("/sys/fs/cgroupx/a")), -1);
        QCOMPARE(userAppSlice(QStringLiteral("/sys/fs/cgroup"), 1000),
                 QStringLiteral("/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice"));
    }

    void membersAreMatchedByCgroupAndOwner()
    {
        // The flush comes first so that loading the text replaces the earlier members instead of
        // adding to them.
        const QByteArray text = SplitRules::membersText(0x4c568001, {{QStringLiteral("unified/x/user-1000"), 2, 1000}});
        QVERIFY(text.startsWith("flush chain inet lumivane_split excluded\n"));
        QVERIFY2(text.contains("socket cgroupv2 level 2 \"unified/x/user-1000\" meta skuid 1000 meta mark set 0x4c568001"),
                 text.constData());
        const QByteArray chains = SplitRules::chainsText(QStringLiteral("wg0"), 0x4c568001, {QHostAddress(QStringLiteral("10.66.0.1"))},
                                                         {QHostAddress(QStringLiteral("192.168.1.1"))});
        QVERIFY2(chains.contains("ip daddr { 10.66.0.1 } meta l4proto { tcp, udp } th dport 53 dnat ip to 192.168.1.1"),
                 chains.constData());
        QVERIFY2(!chains.contains("ip6 daddr"), "no IPv6 rule without an IPv6 resolver on both sides");
    }

    // The record comes back as written, and one that names folders outside its cgroup (which a
    // teardown would empty and remove) is not taken.
    void recordReadsBackAndStaysInside()
    {
        SplitRecord record;
        record.interfaceName = QStringLiteral("wg0");
        record.mark = 0x4c568001;
        record.cgroup = QStringLiteral("/sys/fs/cgroup/lumivane-excluded");
        record.madeCgroup = true;
        record.userCgroups = {QStringLiteral("/sys/fs/cgroup/lumivane-excluded/user-1000")};
        record.tableHandle = 7;
        record.rules = {{AF_INET, RuleKind::MainForMark, 0x4c568001}};
        record.networkDns = {QHostAddress(QStringLiteral("192.168.1.1"))};
        record.apps.insert(1000, {QStringLiteral("firefox")});
        record.origins.insert(4242, QStringLiteral("/sys/fs/cgroup/user.slice"));
        const std::optional<SplitRecord> back = SplitRecord::fromJson(record.toJson());
        QVERIFY(back);
        QCOMPARE(back->toJson(), record.toJson());

        // Only this field differs from the record accepted above, so the refusal comes from the
        // folder.
        record.userCgroups = {QStringLiteral("/sys/fs/cgroup/user.slice")};
        QVERIFY(!SplitRecord::fromJson(record.toJson()));
        // This path begins with the record's cgroup but resolves to /sys/fs/cgroup/system.slice,
        // so a plain prefix comparison would let it through.
        record.userCgroups = {QStringLiteral("/sys/fs/cgroup/lumivane-excluded/../system.slice")};
        QVERIFY(!SplitRecord::fromJson(record.toJson()));
        QVERIFY(!SplitRecord::fromJson("{\"mark\": \"x\"}"));
    }

    // Without cgroup v2 the feature says so in one line, and requests are refused with it.
    void withoutCgroupV2ItIsOff()
    {
        SplitOptions options;
        options.cgroupMount = QStringLiteral("/mnt/nowhere");
        SplitTunnel split(options);
        QVERIFY(!split.available());
        QVERIFY(split.unavailableReason().contains(QLatin1String("cannot be left outside the tunnel")));
        QCOMPARE(split.excludeProcess(0, 1234).text, split.unavailableReason());
    }
};

// The class is defined in a .cpp file, so its moc output is included below it; QtTest finds the
// slots through that.
QTEST_GUILESS_MAIN(TunneldSplitRulesTest)
#include "tst_tunneld_split_rules.moc"
