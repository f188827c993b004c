// Faults of a bring-up, made for real between network namespaces: another full tunnel beside ours
// (set up by hand, as an administrator would), configurations that fail at different steps, odd
// interface names, the daemon killed at every step, and a link of our name that someone else made
// while the daemon was dead. Whatever happens to ours, the other tunnel keeps its rules and its
// traffic, and nothing of ours is left that we did not mean to leave.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "client/tunnel_daemon_client.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <functional>
#include <memory>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;

namespace {

const QString kIp = QStringLiteral("ip");
// The other tunnel: wg-quick's default mark and table, its own network and node port.
const QString kForeignMark = QStringLiteral("51820");
const QString kForeignNet = QStringLiteral("10.77.0");
const QString kForeignPort = QStringLiteral("51830");
// Split routes of this network clash with a route the namespace already has.
const QString kTakenNet = QStringLiteral("198.51.100.0/24");
// The kill switch blocks every way out but ours while ours is up, the other tunnel's too, by
// design; where that tunnel's traffic is checked meanwhile, it is off.
const TunnelGuard kNoKillSwitch{QStringLiteral("off"), false};

QString text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).trimmed();
}

// The other tunnel's lines of `ip rule show`: its mark's, and the suppressing rule that names no mark.
QStringList foreignLines(const QByteArray &rules)
{
    QStringList lines;
    for (const QByteArray &line : rules.split('\n')) {
        if (line.contains(kForeignMark.toLatin1()) || (line.contains("suppress_prefixlength") && !line.contains("fwmark")))
            lines.append(text(line));
    }
    return lines;
}

} // namespace

class TunneldEngineFaultsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // These faults are wireguard-go's (its process killed, its device taken), on any kernel.
        useWireguardGo();
        QVERIFY2(geteuid() == 0, "the engine's fault tests need root (network namespaces, WireGuard)");
        const QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        m_client = m_lab.clientNamespace();
        // A resolver that answers at once (nothing listens), so a name that does not resolve fails fast.
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("resolv.conf")), "nameserver 127.0.0.1\n"));
        const QString foreign = setUpForeignTunnel();
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign));
        QVERIFY(ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("blackhole"), kTakenNet}));

        m_baseline.rules4 = policyRules(m_client, 4);
        m_baseline.rules6 = policyRules(m_client, 6);
        m_baseline.resolvConfPath = m_dir.filePath(QStringLiteral("resolv.conf"));
        m_baseline.resolvConf = "nameserver 127.0.0.1\n";
        m_foreignRules = foreignLines(m_baseline.rules4);
        m_foreignTable = foreignTable();
        QCOMPARE(m_foreignRules.size(), 2);
        QVERIFY(m_foreignTable.contains(QStringLiteral("default dev wgf")));
        QVERIFY2(foreignTraffic(), "the other tunnel carries no traffic before ours ever ran");

        // Fails only when asked to add an entry: a DNS step that breaks after every other step.
        const QString resolvconf = QStandardPaths::findExecutable(QStringLiteral("resolvconf"));
        QVERIFY(!resolvconf.isEmpty());
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("failing"))));
        const QString script = m_dir.filePath(QStringLiteral("failing/resolvconf"));
        QVERIFY(
            writeFile(script, "#!/bin/sh\nif [ \"$1\" = -a ]; then echo \"resolvconf: cannot add $2\" >&2; exit 1; fi\nexec " +
                                  resolvconf.toUtf8() + " \"$@\"\n"));
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // A case that failed half-way must not leave its tunnel to the next one.
    void cleanup()
    {
        if (m_daemon && m_daemon->pid() != 0 && QTest::currentTestFailed()) {
            TunnelDaemonClient client(m_daemon->socketPath());
            await(client.stop());
        }
        m_daemon.reset();
        stopHolder();
        setIpv6(true);
        // The plain file a case may have made resolvconf's.
        writeFile(m_baseline.resolvConfPath, "nameserver 127.0.0.1\n");
        m_baseline.resolvConf = "nameserver 127.0.0.1\n";
        if (QTest::currentTestFailed())
            ip({QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("wg0")}, {}, false);
    }

    void cleanupTestCase()
    {
        for (QProcess *process : {&m_foreignClient, &m_foreignNode}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
        m_lab.tearDown();
    }

    // Every start of ours, refused, failing at a step or succeeding, and every stop: the other
    // tunnel's rules, table and traffic stay as they were, and ours leave nothing behind.
    void foreignTunnelSurvivesOurStartsAndStops_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("failingResolvconf");
        QTest::addColumn<ErrorCode>("code");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("ipv6Off");
        QTest::addColumn<QString>("killSwitch");

        const QString config = m_lab.clientConfig();
        QString withIpv6 = config;
        withIpv6.replace(QStringLiteral("/32\n"), QStringLiteral("/32, fd66::2/128\n"))
            .replace(QStringLiteral("AllowedIPs = 0.0.0.0/0"), QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/0"));
        QString withMark = config;
        withMark.replace(QStringLiteral("[Peer]"), QStringLiteral("FwMark = 51820\n\n[Peer]"));
        QString unresolvable = config;
        unresolvable.replace(kNodeEndpoint, QStringLiteral("node.invalid:51820"));
        QString takenPort = config;
        takenPort.replace(QStringLiteral("[Peer]"),
                          QStringLiteral("ListenPort = ") + kForeignPort + QStringLiteral("\n\n[Peer]"));
        QString takenRoute = config;
        takenRoute.replace(QStringLiteral("AllowedIPs = 0.0.0.0/0"), QStringLiteral("AllowedIPs = 0.0.0.0/0, ") + kTakenNet);

        struct Case
        {
            const char *name;
            QString config;
            bool failingResolvconf;
            ErrorCode code;
            QString failure;
            bool ipv6Off;
        };
        const Case cases[] = {
            {"connects and stops", config, false, ErrorCode::None, {}, false},
            {"IPv6 too", withIpv6, false, ErrorCode::None, {}, false},
            {"::/0 without IPv6", withIpv6, false, ErrorCode::None, {}, true},
            {"FwMark of the other tunnel", withMark, false, ErrorCode::InvalidConfig, QStringLiteral("FwMark"), false},
            {"endpoint does not resolve", unresolvable, false, ErrorCode::Internal,
             QStringLiteral("node.invalid:51820 does not resolve"), false},
            {"listen port taken", takenPort, false, ErrorCode::Internal, QStringLiteral("(device)"), false},
            {"route already taken", takenRoute, false, ErrorCode::Internal, QStringLiteral("(routes)"), false},
            {"DNS entry refused", config, true, ErrorCode::Internal, QStringLiteral("(dns)"), false},
        };
        for (const QString &killSwitch : {QStringLiteral("off"), QStringLiteral("auto")}) {
            for (const Case &c : cases) {
                QTest::addRow("%s, kill switch %s", c.name, qPrintable(killSwitch))
                    << c.config << c.failingResolvconf << c.code << c.failure << c.ipv6Off << killSwitch;
            }
        }
    }

    void foreignTunnelSurvivesOurStartsAndStops()
    {
        QFETCH(QString, config);
        QFETCH(bool, failingResolvconf);
        QFETCH(ErrorCode, code);
        QFETCH(QString, failure);
        QFETCH(bool, ipv6Off);
        QFETCH(QString, killSwitch);

        if (ipv6Off)
            QVERIFY(setIpv6(false));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A machine whose resolv.conf resolvconf writes, with a resolvconf that fails to add.
        const QByteArray resolvConf = failingResolvconf ? "# Generated by resolvconf\nnameserver 127.0.0.1\n" : "nameserver 127.0.0.1\n";
        QVERIFY(writeFile(m_baseline.resolvConfPath, resolvConf));
        m_baseline.resolvConf = resolvConf;
        if (failingResolvconf)
            environment.insert(QStringLiteral("PATH"),
                               m_dir.filePath(QStringLiteral("failing")) + u':' + environment.value(QStringLiteral("PATH")));
        QVERIFY(startDaemon(environment));
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply started = await(
            client.start(QStringLiteral("node.test"), config, QStringLiteral("provider.test"), TunnelGuard{killSwitch, false}));
        QCOMPARE(started.code, code);
        QVERIFY2(started.error.contains(failure), qPrintable(started.error));
        if (started.ok()) {
            QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
            QVERIFY(m_lab.pingThroughTunnel());
            // The kill switch blocks every way out but ours, the other tunnel's too, by design.
            QCOMPARE(foreignState(killSwitch == u"off"), QString());
            const TunnelReply stopped = await(client.stop());
            QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        } else if (killSwitch == u"auto" && code != ErrorCode::InvalidConfig) {
            // The user still wants to be connected: the kill switch keeps blocking while the start
            // is tried again, and the other tunnel stays as it is; the stop ends it.
            QCOMPARE(foreignState(false), QString());
            QVERIFY(m_daemon->log().contains("the kill switch keeps blocking while tunnel wg0 is tried again"));
            const TunnelReply stopped = await(client.stop());
            QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        }
        const QString left = leftovers(QStringLiteral("wg0"));
        QVERIFY2(left.isEmpty(), qPrintable(left + u'\n' + QString::fromUtf8(m_daemon->log())));
        QCOMPARE(foreignState(), QString());
        if (started.ok() || failingResolvconf)
            return;

        // Nothing of the failed start stands in the way of the next one.
        upAndDown(client, QStringLiteral("wg0"), TunnelGuard{killSwitch, false});
    }

    // Names that nft, resolvconf or a shell would trip over: the tunnel works, and stopping it
    // takes away exactly its own entries.
    void oddInterfaceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plus") << QStringLiteral("wg+0");
        QTest::newRow("equals") << QStringLiteral("wg=0");
        QTest::newRow("dot") << QStringLiteral("wg.0");
        QTest::newRow("dash") << QStringLiteral("wg-0");
        QTest::newRow("all of them") << QStringLiteral("a+b=c.d-e_15chr");
    }

    void oddInterfaceNames()
    {
        QFETCH(QString, name);
        QVERIFY(startDaemon());
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply initialized = await(client.initialize(name));
        QVERIFY2(initialized.ok(), qPrintable(initialized.error));
        upAndDown(client, name, kNoKillSwitch);
    }

    // SIGKILL right after a step was written down as pending, or right after it was taken. The
    // daemon started again in the same namespaces finishes or undoes it, never half of it.
    void killedMidStartIsFinishedOrUndone_data()
    {
        QTest::addColumn<QString>("killAt");
        QTest::addColumn<QString>("name");
        for (const char *step : {"link", "device", "addresses", "routes", "rules", "firewall", "dns"}) {
            QTest::newRow(step) << QString::fromLatin1(step) << QStringLiteral("wg0");
            const QByteArray done = QByteArray(step) + ":done";
            QTest::newRow(done.constData()) << QString::fromLatin1(done) << QStringLiteral("wg0");
        }
        // A record under an odd name is found again once the app names its interface.
        for (const char *step : {"device:done", "dns:done"})
            QTest::addRow("%s, odd name", step) << QString::fromLatin1(step) << QStringLiteral("a+b=c.d-e");
    }

    void killedMidStartIsFinishedOrUndone()
    {
        QFETCH(QString, killAt);
        QFETCH(QString, name);
        QVERIFY(killDuringStart(killAt, name));

        QVERIFY(startDaemon(QProcessEnvironment::systemEnvironment(), m_holder.processId()));
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(await(client.initialize(name)).ok());
        // The kill left the user wanting to be connected: the guard stays until the next start or a stop.
        const auto settled = [&] {
            if (leftovers(name, true).isEmpty())
                return true;
            return await(client.currentStage()).stage == TunnelStage::Connected && m_lab.pingThroughTunnel();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(settled(), qPrintable(leftovers(name, true) + u'\n' + QString::fromUtf8(m_daemon->log())),
                                  kConnectTimeoutMs);
        QCOMPARE(foreignState(false), QString());

        upAndDown(client, name, TunnelGuard{}, AlreadyUp::Allowed);
    }

    // While the daemon is dead after a kill, someone else makes a link of our name: before ours
    // was made, or after our wireguard-go died too. The restarted daemon clears what is its own
    // and leaves that link alone, then and afterwards.
    void linkOfOurNameMadeWhileDeadSurvives_data()
    {
        QTest::addColumn<QString>("killAt");
        QTest::newRow("nothing made yet") << QStringLiteral("link");
        QTest::newRow("all but DNS made") << QStringLiteral("firewall:done");
        QTest::newRow("all made") << QStringLiteral("dns:done");
    }

    void linkOfOurNameMadeWhileDeadSurvives()
    {
        QFETCH(QString, killAt);
        QVERIFY(killDuringStart(killAt));
        for (const qint64 pid : m_lab.clientProcesses(QStringLiteral("wireguard-go"))) {
            if (pid != m_foreignClient.processId())
                QCOMPARE(kill(pid_t(pid), SIGKILL), 0);
        }
        QTRY_VERIFY(!ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")}, {}, false));
        QVERIFY(ip({QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), QStringLiteral("wg0"),
                    QStringLiteral("mode"), QStringLiteral("tun")}));
        const auto foreignLink = [this] { return ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")}); };
        const QString record = QStringLiteral("/proc/%1/root/run/lumivane/private/wg0.owned").arg(m_holder.processId());
        QVERIFY(QFile::exists(record));

        QVERIFY(startDaemon(QProcessEnvironment::systemEnvironment(), m_holder.processId()));
        TunnelDaemonClient client(m_daemon->socketPath());
        QTRY_VERIFY(!QFile::exists(record));
        QVERIFY(await(client.currentStage()).stage != TunnelStage::Connected);
        QVERIFY(foreignLink());
        QCOMPARE(leftovers(QStringLiteral("wg0"), true), QStringLiteral("interface wg0"));
        QCOMPARE(await(client.stop()).code, ErrorCode::NotRunning);
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QCOMPARE(started.code, ErrorCode::Refused);
        QVERIFY(foreignLink());
        QCOMPARE(foreignState(), QString());

        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("wg0")}));
        QCOMPARE(leftovers(QStringLiteral("wg0")), QString());
    }

    // Our wireguard-go dies while the user wants to be connected, and someone makes a tun device
    // of our name before the daemon brings the tunnel back: wireguard-go would take that device
    // over. The daemon's rebuild leaves it alone, and so does the user's stop.
    void linkOfOurNameMadeBeforeRecoverySurvives()
    {
        QVERIFY(startDaemon());
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        for (const qint64 pid : m_lab.clientProcesses(QStringLiteral("wireguard-go"))) {
            if (pid != m_foreignClient.processId())
                QCOMPARE(kill(pid_t(pid), SIGKILL), 0);
        }
        QTRY_VERIFY(!ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")}, {}, false));
        QVERIFY(ip({QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), QStringLiteral("wg0"),
                    QStringLiteral("mode"), QStringLiteral("tun")}));
        const auto foreignLink = [this] {
            return runTool(kIp, {QStringLiteral("-n"), m_client, QStringLiteral("-d"), QStringLiteral("link"),
                                 QStringLiteral("show"), QStringLiteral("wg0")})
                .out;
        };
        QVERIFY(foreignLink().contains("persist on"));
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon->log().contains("rebuild failed"), kConnectTimeoutMs);
        QVERIFY2(foreignLink().contains("persist on"), m_daemon->log().constData());
        QVERIFY(await(client.currentStage()).stage != TunnelStage::Connected);

        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        QVERIFY(foreignLink().contains("persist on"));
        QCOMPARE(leftovers(QStringLiteral("wg0")), QStringLiteral("interface wg0"));
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("wg0")}));
        QCOMPARE(leftovers(QStringLiteral("wg0")), QString());
        QCOMPARE(foreignState(), QString());
    }

    // Our tunnel stalls (the node freezes) and recovery sets its endpoint again, which waits on a
    // name the frozen node's DNS never answers; meanwhile our wireguard-go dies and another one of
    // our name comes up, its control socket where ours was. The rebind that follows asks only our
    // own device to bind afresh: the other one keeps its sockets.
    void wireguardGoOfOurNameIsNotRebound()
    {
        QVERIFY(m_lab.setHosts("192.0.2.2 node.lab.test\n"));
        m_daemon = std::make_unique<DaemonProcess>();
        QVERIFY2(m_daemon->start({}, QProcessEnvironment::systemEnvironment(),
                                 enterNamespaces(QStringLiteral("/run/netns/") + m_client, {}, m_baseline.resolvConfPath,
                                                 m_lab.hostsPath())),
                 m_daemon->log().constData());
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(QStringLiteral("node.lab.test:51820")),
                                   QStringLiteral("provider.test")))
                    .ok());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(m_lab.setHosts({}));
        m_lab.startTraffic();
        m_lab.freezeNode(true);
        const std::unique_ptr<void, std::function<void(void *)>> thaw(this, [this](void *) {
            m_lab.freezeNode(false);
            m_lab.stopTraffic();
        });
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon->log().contains("recovery: R2"), 60000);

        const QString daemon = QString::number(m_daemon->pid());
        for (const qint64 pid : m_lab.clientProcesses(QStringLiteral("wireguard-go"))) {
            if (pid != m_foreignClient.processId())
                QCOMPARE(kill(pid_t(pid), SIGKILL), 0);
        }
        QTRY_VERIFY(!ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")}, {}, false));
        // In the daemon's mounts, so that its socket is the one the daemon would reach.
        QProcess other;
        other.start(QStringLiteral("nsenter"), {QStringLiteral("-t"), daemon, QStringLiteral("-m"), QStringLiteral("-n"),
                                                QStringLiteral("wireguard-go"), QStringLiteral("-f"), QStringLiteral("wg0")});
        QVERIFY(other.waitForStarted(5000));
        const auto inDaemonMounts = [&daemon](const QStringList &command) {
            return runTool(QStringLiteral("nsenter"), QStringList{QStringLiteral("-t"), daemon, QStringLiteral("-m"), QStringLiteral("-n")} + command);
        };
        QTRY_COMPARE(inDaemonMounts({QStringLiteral("wg"), QStringLiteral("set"), QStringLiteral("wg0"), QStringLiteral("listen-port"),
                                     QStringLiteral("47111")})
                         .exitCode,
                     0);
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("wg0"), QStringLiteral("up")}));
        // Its UDP sockets (there once it is up), by inode: binding afresh replaces them.
        const auto sockets = [&other] {
            QStringList inodes;
            for (const QString &table : {QStringLiteral("udp"), QStringLiteral("udp6")}) {
                QFile file(QStringLiteral("/proc/%1/net/%2").arg(other.processId()).arg(table));
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                for (const QByteArray &line : file.readAll().split('\n')) {
                    const QList<QByteArray> fields = line.simplified().split(' ');
                    if (fields.size() > 9 && fields[1].endsWith(":B807")) // port 47111
                        inodes.append(QString::fromLatin1(fields[9]));
                }
            }
            return inodes;
        };
        QTRY_VERIFY(!sockets().isEmpty());
        const QStringList before = sockets();
        QVERIFY2(!m_daemon->log().contains("recovery: R3"), "the endpoint's lookup ended too soon");

        QTRY_VERIFY_WITH_TIMEOUT(m_daemon->log().contains("recovery: R4"), kConnectTimeoutMs);
        QCOMPARE(sockets(), before);
        QVERIFY2(m_daemon->log().contains("recovery: R3 did not succeed"), m_daemon->log().constData());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")}));
        other.kill();
        other.waitForFinished(3000);
        QTRY_COMPARE(leftovers(QStringLiteral("wg0")), QString());
        QCOMPARE(foreignState(), QString());
    }

    // An nft table of our table's name: another program's is never added to, and neither a failed
    // start nor the clean-up after it deletes it; one a lost record of ours left (our comment in
    // it) is replaced.
    void tableOfOurName_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("ours");
        QTest::newRow("another program's")
            << QStringLiteral(
                   "add table ip lumivane_tunnel { chain theirs { type filter hook input priority 0; policy accept; }; }")
            << false;
        QTest::newRow("left by us") << QStringLiteral("add table ip lumivane_tunnel { comment \"lumivane tunnel 0x4c56000f\"; }")
                                    << true;
    }

    void tableOfOurName()
    {
        QFETCH(QString, table);
        QFETCH(bool, ours);
        const auto nft = [this](const QString &command) {
            return runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("nft"), command});
        };
        QCOMPARE(nft(table).exitCode, 0);
        const QByteArray before = nft(QStringLiteral("list table ip lumivane_tunnel")).out;
        QVERIFY(startDaemon());
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        if (ours) {
            QVERIFY2(started.ok(), qPrintable(started.error));
            QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
            QVERIFY(m_lab.pingThroughTunnel());
            QVERIFY(await(client.stop()).ok());
            QCOMPARE(leftovers(QStringLiteral("wg0")), QString());
            return;
        }
        QCOMPARE(started.code, ErrorCode::Internal);
        QVERIFY2(started.error.contains(QStringLiteral("(firewall)")), qPrintable(started.error));
        QCOMPARE(nft(QStringLiteral("list table ip lumivane_tunnel")).out, before);
        QCOMPARE(await(client.stop()).code, ErrorCode::NotRunning);
        QCOMPARE(nft(QStringLiteral("list table ip lumivane_tunnel")).out, before);
        QCOMPARE(foreignState(), QString());

        QCOMPARE(nft(QStringLiteral("delete table ip lumivane_tunnel")).exitCode, 0);
        QCOMPARE(leftovers(QStringLiteral("wg0")), QString());
    }

private:
    bool writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }

    bool setIpv6(bool on) const
    {
        return runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("sysctl"),
                             QStringLiteral("-qw"), QStringLiteral("net.ipv6.conf.all.disable_ipv6=%1").arg(on ? 0 : 1)})
                   .exitCode == 0;
    }

    bool ip(const QStringList &arguments, const QString &netns = {}, bool warn = true) const
    {
        const ToolRun run = runTool(kIp, QStringList{QStringLiteral("-n"), netns.isEmpty() ? m_client : netns} + arguments);
        if (run.exitCode != 0 && warn)
            qWarning("ip %s: %s", qPrintable(arguments.join(u' ')), run.err.constData());
        return run.exitCode == 0;
    }

    // wireguard-go in the foreground with its own /run, its output merged for a failure to show.
    QString startForeignWireguardGo(QProcess *process, const QString &netns, const QString &name, const QStringList &settings)
    {
        process->setProcessChannelMode(QProcess::MergedChannels);
        return startWireguardGo(*process, QStringLiteral("/run/netns/") + netns, name, settings);
    }

    // A full tunnel like the one wg-quick would make with FwMark 51820 and Table 51820, made
    // with ip and wg: its own interface, peer, routing table and the two rules.
    QString setUpForeignTunnel()
    {
        const auto genkey = [this](const QString &name, QString *publicKey) {
            const QByteArray privateKey = runTool(QStringLiteral("wg"), {QStringLiteral("genkey")}).out;
            *publicKey = text(runTool(QStringLiteral("wg"), {QStringLiteral("pubkey")}, privateKey).out);
            writeFile(m_dir.filePath(name), privateKey);
            return m_dir.filePath(name);
        };
        QString clientPublic, nodePublic;
        const QString clientKey = genkey(QStringLiteral("foreign-client.key"), &clientPublic);
        const QString nodeKey = genkey(QStringLiteral("foreign-node.key"), &nodePublic);
        const QString node = m_lab.nodeNamespace();

        QString problem = startForeignWireguardGo(&m_foreignNode, node, QStringLiteral("wgfn"),
                                           {QStringLiteral("listen-port"), QStringLiteral("51821"), QStringLiteral("private-key"),
                                            nodeKey, QStringLiteral("peer"), clientPublic, QStringLiteral("allowed-ips"),
                                            kForeignNet + QStringLiteral(".2/32")});
        if (!problem.isEmpty())
            return problem;
        problem = startForeignWireguardGo(&m_foreignClient, m_client, QStringLiteral("wgf"),
                                   {QStringLiteral("listen-port"), kForeignPort, QStringLiteral("private-key"), clientKey,
                                    QStringLiteral("fwmark"), kForeignMark, QStringLiteral("peer"), nodePublic,
                                    QStringLiteral("allowed-ips"), QStringLiteral("0.0.0.0/0"), QStringLiteral("endpoint"),
                                    QStringLiteral("192.0.2.2:51821")});
        if (!problem.isEmpty())
            return problem;
        const QList<QStringList> nodeSteps = {
            {QStringLiteral("addr"), QStringLiteral("add"), kForeignNet + QStringLiteral(".1/24"), QStringLiteral("dev"),
             QStringLiteral("wgfn")},
            {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("wgfn"), QStringLiteral("up")},
        };
        for (const QStringList &step : nodeSteps) {
            if (!ip(step, node))
                return QStringLiteral("ip ") + step.join(u' ');
        }
        const QList<QStringList> clientSteps = {
            {QStringLiteral("addr"), QStringLiteral("add"), kForeignNet + QStringLiteral(".2/32"), QStringLiteral("dev"),
             QStringLiteral("wgf")},
            {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("wgf"), QStringLiteral("up")},
            {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("dev"),
             QStringLiteral("wgf"), QStringLiteral("table"), kForeignMark},
            {QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("not"), QStringLiteral("fwmark"),
             kForeignMark, QStringLiteral("table"), kForeignMark},
            {QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("main"),
             QStringLiteral("suppress_prefixlength"), QStringLiteral("0")},
        };
        for (const QStringList &step : clientSteps) {
            if (!ip(step))
                return QStringLiteral("ip ") + step.join(u' ');
        }
        const ToolRun validMark =
            runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("sysctl"),
                          QStringLiteral("-qw"), QStringLiteral("net.ipv4.conf.all.src_valid_mark=1")});
        return validMark.exitCode == 0 ? QString() : QStringLiteral("sysctl src_valid_mark: ") + text(validMark.err);
    }

    QString foreignTable() const
    {
        return text(runTool(kIp, {QStringLiteral("-n"), m_client, QStringLiteral("route"), QStringLiteral("show"),
                                  QStringLiteral("table"), kForeignMark})
                        .out);
    }

    // Through the other tunnel's interface, whatever our rules say about everything else.
    bool foreignTraffic() const
    {
        return runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("ping"),
                             QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("3"),
                             QStringLiteral("-I"), QStringLiteral("wgf"), kForeignNet + QStringLiteral(".1")})
                   .exitCode == 0;
    }

    // Empty while the other tunnel has its rules, its table and its traffic; else what it lost.
    QString foreignState(bool traffic = true) const
    {
        QStringList lost;
        if (foreignLines(policyRules(m_client, 4)) != m_foreignRules)
            lost << QStringLiteral("its rules: ") + QString::fromUtf8(policyRules(m_client, 4));
        if (foreignTable() != m_foreignTable)
            lost << QStringLiteral("its table: ") + foreignTable();
        if (m_foreignClient.state() != QProcess::Running)
            lost << QStringLiteral("its wireguard-go");
        else if (traffic && !foreignTraffic())
            lost << QStringLiteral("its traffic");
        return lost.join(QStringLiteral("; "));
    }

    // Empty when nothing of a tunnel of ours named `name` is left beside the other tunnel. With
    // `guarded`, the guard's table is expected: the user still wants to be connected.
    QString leftovers(const QString &name, bool guarded = false) const
    {
        QStringList left;
        if (runTool(kIp,
                    {QStringLiteral("-n"), m_client, QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), name})
                .exitCode == 0)
            left << QStringLiteral("interface ") + name;
        // Everything else as tunnelLeftovers() checks it, but the other tunnel's process is not
        // ours, and the tables are told apart here.
        const QStringList rest = tunnelLeftovers(m_client, m_baseline).split(QStringLiteral(", "), Qt::SkipEmptyParts);
        const QString foreignProcess = QStringLiteral("wireguard-go process %1").arg(m_foreignClient.processId());
        for (const QString &item : rest) {
            if (item != foreignProcess && !item.startsWith(QStringLiteral("nft table")) && !left.contains(item))
                left << item;
        }
        const QByteArray tables = runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("nft"),
                                                QStringLiteral("list"), QStringLiteral("tables")})
                                      .out;
        for (const QByteArray &table : tables.split('\n')) {
            if (table.contains("lumivane") && !(guarded && table.contains("lumivane_guard")))
                left << QString::fromUtf8(table);
        }
        return left.join(QStringLiteral(", "));
    }

    enum class AlreadyUp { Refused, Allowed };

    // A start of the lab's tunnel through `client` on the interface `name`, which comes up and
    // carries traffic beside the other tunnel (with the kill switch off, the other one's traffic
    // too), then a stop after which nothing of `name` is left and the other tunnel is as it was.
    // With AlreadyUp::Allowed, the daemon may have brought the tunnel up before the start asked.
    void upAndDown(TunnelDaemonClient &client, const QString &name, const TunnelGuard &guard,
                   AlreadyUp alreadyUp = AlreadyUp::Refused)
    {
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"), guard));
        QVERIFY2(started.ok() || (alreadyUp == AlreadyUp::Allowed && started.code == ErrorCode::AlreadyRunning),
                 qPrintable(started.error + u'\n' + QString::fromUtf8(m_daemon->log())));
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), name}));
        QVERIFY(m_lab.pingThroughTunnel());
        QCOMPARE(foreignState(guard.killSwitch == u"off"), QString());

        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        const QString left = leftovers(name);
        QVERIFY2(left.isEmpty(), qPrintable(left + u'\n' + QString::fromUtf8(m_daemon->log())));
        QCOMPARE(foreignState(), QString());
    }

    bool startDaemon(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(), qint64 joinMountsOf = 0)
    {
        m_daemon = std::make_unique<DaemonProcess>();
        const QString mounts = joinMountsOf ? QStringLiteral("/proc/%1/ns/mnt").arg(joinMountsOf) : QString();
        const bool started = m_daemon->start(
            {}, environment, enterNamespaces(QStringLiteral("/run/netns/") + m_client, mounts, m_baseline.resolvConfPath));
        if (!started)
            qWarning("daemon did not start: %s", m_daemon->log().constData());
        return started;
    }

    // A daemon that SIGKILLs itself at `killAt` during a start. Its mount namespace (its /run, so
    // its records) is kept by a sleeping process for the daemon started after it.
    bool killDuringStart(const QString &killAt, const QString &name = QStringLiteral("wg0"))
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LUMIVANE_TUNNELD_KILL_AT"), killAt);
        if (!startDaemon(environment))
            return false;
        m_holder.setChildProcessModifier(
            enterNamespaces(QStringLiteral("/run/netns/") + m_client, QStringLiteral("/proc/%1/ns/mnt").arg(m_daemon->pid())));
        m_holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        if (!m_holder.waitForStarted(5000))
            return false;
        TunnelDaemonClient client(m_daemon->socketPath());
        if (!await(client.initialize(name)).ok())
            return false;
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        if (started.ok()) {
            qWarning("the start at %s succeeded: %s", qPrintable(killAt), m_daemon->log().constData());
            return false;
        }
        for (int waited = 0; waited < 5000 && m_daemon->pid() != 0; waited += 20)
            QTest::qWait(20);
        if (m_daemon->pid() != 0) {
            qWarning("the daemon was not killed at %s: %s\n%s", qPrintable(killAt), qPrintable(started.error),
                     m_daemon->log().constData());
            return false;
        }
        return true;
    }

    void stopHolder()
    {
        if (m_holder.state() == QProcess::NotRunning)
            return;
        m_holder.kill();
        m_holder.waitForFinished(3000);
    }

    NamespaceLab m_lab;
    QTemporaryDir m_dir;
    QString m_client;
    NamespaceBaseline m_baseline;
    QStringList m_foreignRules;
    QString m_foreignTable;
    QProcess m_foreignNode;
    QProcess m_foreignClient;
    QProcess m_holder;
    std::unique_ptr<DaemonProcess> m_daemon;
};

QTEST_GUILESS_MAIN(TunneldEngineFaultsTest)
#include "tst_tunneld_engine_faults.moc"
