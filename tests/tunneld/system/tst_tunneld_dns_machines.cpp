// The daemon's DNS on the two machines a namespace can be: a plain /etc/resolv.conf and one that
// openresolv generates from entries. A tunnel's stop, or a kill -9 of the daemon and its next
// start, gives the machine back its file byte for byte; resolvconf entries are ours by prefix,
// so an interface named like another program's entry leaves that entry alone, and a name whose
// entry of ours another program holds is refused.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "client/tunnel_daemon_client.h"

#include <QFile>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <memory>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;

namespace {

const QByteArray kPlainFile = "# mine, by hand\nnameserver 10.99.0.53\noptions edns0 timeout:2\n";

} // namespace

class TunneldDnsMachinesTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(geteuid() == 0, "the DNS machines need root (network namespaces, WireGuard)");
        const QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void init()
    {
        // Every case starts from a plain file nobody manages, and a daemon in fresh mounts.
        QFile resolv(m_lab.resolvConfPath());
        QVERIFY(resolv.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(resolv.write(kPlainFile) == kPlainFile.size());
        resolv.close();
        QVERIFY(startDaemon());
    }

    void cleanup()
    {
        if (m_daemon && QTest::currentTestFailed()) {
            TunnelDaemonClient client(m_daemon->socketPath());
            await(client.stop());
        }
        m_daemon.reset();
    }

    void cleanupTestCase() { m_lab.tearDown(); }

    // Connected: the machine resolves through the tunnel's server only, through whoever manages
    // it. Afterwards its file is as it was, whether the tunnel was stopped, or the daemon was
    // killed with the tunnel up (adopted, then stopped), or killed right after the DNS step.
    void machineGetsItsOwnDnsBack_data()
    {
        QTest::addColumn<bool>("resolvconf");
        QTest::addColumn<QString>("ending");
        for (const bool resolvconf : {false, true}) {
            const char *machine = resolvconf ? "resolvconf" : "plain file";
            QTest::addRow("%s, stopped", machine) << resolvconf << "stop";
            QTest::addRow("%s, daemon killed while up", machine) << resolvconf << "killed-up";
            QTest::addRow("%s, daemon killed after the DNS step", machine) << resolvconf << "killed-at-dns";
        }
    }

    void machineGetsItsOwnDnsBack()
    {
        QFETCH(bool, resolvconf);
        QFETCH(QString, ending);
        if (ending == u"killed-at-dns") {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("LUMIVANE_TUNNELD_KILL_AT"), QStringLiteral("dns:done"));
            QVERIFY(startDaemon(0, environment));
        }
        // A DHCP client's entry: from now on openresolv writes the file.
        if (resolvconf)
            QVERIFY(resolvconfEntry(QStringLiteral("eth0.dhcp"), "nameserver 10.99.0.53\n"));
        const QByteArray before = resolvConf();
        QVERIFY(!before.contains("10.66.0.1"));

        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply started = await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider")));
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QVERIFY2(wireguard.size() == 1, qPrintable(started.error + u'\n' + QString::fromUtf8(m_daemon->log())));
        m_mountsHolder = wireguard.first(); // the daemon's mounts, while no daemon runs
        if (ending == u"killed-at-dns") {
            QVERIFY(!started.ok());
            QTRY_VERIFY(!m_daemon->pid() || kill(pid_t(m_daemon->pid()), 0) != 0);
        } else {
            QVERIFY2(started.ok(), qPrintable(started.error + u'\n' + QString::fromUtf8(m_daemon->log())));
            QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
            const TunnelReply stage = await(client.currentStage());
            QCOMPARE(stage.dnsManager, resolvconf ? QStringLiteral("resolvconf") : QStringLiteral("resolv.conf"));
            QVERIFY(stage.dnsThroughTunnel);
            QVERIFY(m_daemon->log().contains(resolvconf ? "DNS of wg0 goes through resolvconf" : "DNS of wg0 goes through resolv.conf"));
        }
        // The tunnel's server alone: the tunnel takes all traffic.
        const QByteArray during = resolvConf();
        QVERIFY2(during.contains("nameserver 10.66.0.1\n") && !during.contains("10.99.0.53"), during.constData());
        if (resolvconf)
            QVERIFY(resolvconfEntries().contains("lumivane.wg0"));

        if (ending != u"stop") {
            if (ending == u"killed-up")
                QCOMPARE(kill(pid_t(m_daemon->pid()), SIGKILL), 0);
            m_daemon.reset();
            QCOMPARE(resolvConf(), during); // nothing puts it back while no daemon runs
            QVERIFY(startDaemon(wireguard.first()));
        }
        TunnelDaemonClient again(m_daemon->socketPath());
        if (ending == u"killed-at-dns") {
            // The next daemon undoes the half-made start by itself.
            QTRY_COMPARE_WITH_TIMEOUT(resolvConf(), before, 5000);
            QTRY_COMPARE(m_lab.clientProcesses(QStringLiteral("wireguard-go")).size(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(await(again.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
            const TunnelReply stopped = await(again.stop());
            QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        }
        QCOMPARE(resolvConf(), before);
        if (resolvconf) {
            QVERIFY(!resolvconfEntries().contains("lumivane.wg0"));
            QVERIFY(removeResolvconfEntry(QStringLiteral("eth0.dhcp")));
        }
        QVERIFY(!await(again.currentStage()).dnsThroughTunnel);
    }

    // Interfaces named like other programs' resolvconf entries: ours is "lumivane.<name>", theirs
    // stays through our start and stop. An entry of our prefix that another program made is not
    // ours to replace: the start is refused before anything is made.
    void collidingNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("foreign");
        QTest::addColumn<bool>("refused");
        QTest::newRow("vc.inet") << "vc.inet" << "vc.inet" << false;
        QTest::newRow("NetworkManager") << "NetworkManager" << "NetworkManager" << false;
        QTest::newRow("our entry's name, someone else's entry") << "wg7" << "lumivane.wg7" << true;
    }

    void collidingNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, foreign);
        QFETCH(bool, refused);
        QVERIFY(resolvconfEntry(QStringLiteral("eth0.dhcp"), "nameserver 10.99.0.53\n"));
        QVERIFY(resolvconfEntry(foreign, "nameserver 10.99.0.77\n"));
        const auto foreignIntact = [&] {
            return resolvconfEntries().contains(foreign.toUtf8()) &&
                   inDaemonMounts({QStringLiteral("resolvconf"), QStringLiteral("-l"), foreign}).out.contains("10.99.0.77");
        };

        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(await(client.initialize(name)).ok());
        const TunnelReply started = await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider")));
        if (refused) {
            QCOMPARE(started.code, ErrorCode::Refused);
            QVERIFY2(started.error.contains(foreign), qPrintable(started.error));
            QVERIFY(m_lab.ip(NamespaceLab::Side::Client, {QStringLiteral("link"), QStringLiteral("show"), name}) != QString());
        } else {
            QVERIFY2(started.ok(), qPrintable(started.error));
            QVERIFY(resolvconfEntries().contains(("lumivane." + name).toUtf8()));
            QVERIFY(foreignIntact());
            QVERIFY(await(client.stop()).ok());
        }
        QVERIFY(foreignIntact());
        QVERIFY(!resolvconfEntries().contains(("lumivane." + name).toUtf8()) || refused);
        QVERIFY(removeResolvconfEntry(foreign));
        QVERIFY(removeResolvconfEntry(QStringLiteral("eth0.dhcp")));
    }

private:
    bool startDaemon(qint64 joinMountsOf = 0, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_daemon = std::make_unique<DaemonProcess>();
        const bool started = m_daemon->start({}, environment, m_lab.enterClient(joinMountsOf));
        if (!started)
            qWarning("daemon did not start: %s", m_daemon->log().constData());
        return started;
    }

    ToolRun inDaemonMounts(const QStringList &command, const QByteArray &input = {}) const
    {
        const qint64 pid = m_daemon && m_daemon->pid() ? m_daemon->pid() : m_mountsHolder;
        return runTool(QStringLiteral("nsenter"),
                       QStringList{QStringLiteral("-t"), QString::number(pid), QStringLiteral("-m"), QStringLiteral("-n")} +
                           command,
                       input);
    }

    bool resolvconfEntry(const QString &entry, const QByteArray &text) const
    {
        return inDaemonMounts({QStringLiteral("resolvconf"), QStringLiteral("-a"), entry}, text).exitCode == 0;
    }
    bool removeResolvconfEntry(const QString &entry) const
    {
        return inDaemonMounts({QStringLiteral("resolvconf"), QStringLiteral("-d"), entry, QStringLiteral("-f")}).exitCode == 0;
    }
    QByteArrayList resolvconfEntries() const
    {
        return inDaemonMounts({QStringLiteral("resolvconf"), QStringLiteral("-i")}).out.simplified().split(' ');
    }
    QByteArray resolvConf() const
    {
        QFile file(m_lab.resolvConfPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    NamespaceLab m_lab;
    std::unique_ptr<DaemonProcess> m_daemon;
    qint64 m_mountsHolder = 0;
};

QTEST_GUILESS_MAIN(TunneldDnsMachinesTest)
#include "tst_tunneld_dns_machines.moc"
