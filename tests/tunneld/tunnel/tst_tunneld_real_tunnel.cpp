// A real WireGuard tunnel through lumivane-tunneld, between two network namespaces made for this
// run. The daemon lives in the client namespace under a private mount namespace, so its DNS entry,
// rules and sockets land there and never on the machine.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "namespace_lab.h"
#include "client/tunnel_daemon_client.h"
#include "tunnel/operation_queue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::OperationQueue;
using lumivane::tunneld::TunnelStage;

class TunneldRealTunnelTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(geteuid() == 0, "the real tunnel test needs root (network namespaces, WireGuard)");
        // Killed, frozen and restarted wireguard-go processes are what most cases are about; the
        // first case also takes the kernel's path.
        useWireguardGo();
        const QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(startDaemon());
    }

    // Each case begins with the tunnel down, even after an earlier case failed half-way.
    void init()
    {
        if (!m_daemon)
            QVERIFY(startDaemon());
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok() || stopped.error.contains(QStringLiteral("not running")), qPrintable(stopped.error));
    }

    void cleanupTestCase()
    {
        m_daemon.reset();
        m_lab.tearDown();
    }

    // On each path: the kernel's WireGuard where this kernel has it, and wireguard-go.
    void startConnectsCarriesTrafficAndStopLeavesNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("kernel link") << "wireguard";
        QTest::newRow("wireguard-go") << "wireguard-go";
    }

    void startConnectsCarriesTrafficAndStopLeavesNothing()
    {
        QFETCH(QString, kind);
        const bool kernel = kind == QLatin1String("wireguard");
        if (kernel && !kernelHasWireguard(m_lab.clientNamespace()))
            QSKIP("this kernel has no WireGuard");
        QVERIFY(startDaemon(0, kernel ? kernelFirstEnvironment() : QProcessEnvironment::systemEnvironment()));
        TunnelDaemonClient client(m_daemon->socketPath());
        QList<TunnelStage> stages;
        connect(&client, &TunnelDaemonClient::stageChanged, this, [&stages](TunnelStage stage) { stages.append(stage); });
        QCOMPARE(await(client.subscribe()).stage, TunnelStage::Disconnected);
        QVERIFY(await(client.initialize(QStringLiteral("wg0"))).ok());

        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QVERIFY2(started.ok(), qPrintable(started.error + u'\n' + QString::fromUtf8(m_daemon->log())));
        QTRY_VERIFY_WITH_TIMEOUT(stages.contains(TunnelStage::Connected), kConnectTimeoutMs);
        QCOMPARE(stages.first(), TunnelStage::Connecting);
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Connected);
        QVERIFY(m_lab.pingThroughTunnel());

        // The key went to the device (over netlink or wireguard-go's control socket). Of our files
        // only the kept configuration holds it (for a daemon started after a crash): root's alone.
        const QString stateDir = QStringLiteral("/proc/%1/root/run/lumivane/private").arg(m_daemon->pid());
        struct stat info
        {};
        QCOMPARE(stat(QFile::encodeName(stateDir).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        for (const QString &file : QDir(stateDir).entryList(QDir::Files)) {
            QFile kept(stateDir + u'/' + file);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            const bool holdsKey = kept.readAll().contains(privateKey().toLatin1());
            QCOMPARE(holdsKey, file == QLatin1String("wg0.config"));
            QCOMPARE(stat(QFile::encodeName(kept.fileName()).constData(), &info), 0);
            QCOMPARE(info.st_mode & 07777, mode_t(0600));
        }
        QFile resolv(m_lab.resolvConfPath());
        QVERIFY(resolv.open(QIODevice::ReadOnly));
        QVERIFY(resolv.readAll().contains("nameserver 10.66.0.1"));
        // Beside it, what the daemon brought up: the interface by index and kind, and what its
        // bring-up added, so that a stop takes down exactly that.
        QFile record(stateDir + QStringLiteral("/wg0.owned"));
        QVERIFY(record.open(QIODevice::ReadOnly));
        QCOMPARE(record.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        const auto owned = nlohmann::json::parse(record.readAll().toStdString(), nullptr, false);
        const auto link = nlohmann::json::parse(
            runTool(QStringLiteral("ip"), {QStringLiteral("-n"), m_lab.clientNamespace(), QStringLiteral("-d"), QStringLiteral("-j"),
                                           QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")})
                .out.toStdString(),
            nullptr, false);
        QVERIFY(owned.is_object() && link.is_array() && !link.empty());
        QCOMPARE(owned.value("index", 0), link[0].value("ifindex", -1));
        QCOMPARE(QString::fromStdString(owned.value("kind", std::string())), kind);
        QCOMPARE(QString::fromStdString(link[0]["linkinfo"].value("info_kind", std::string())), kernel ? kind : QStringLiteral("tun"));
        QCOMPARE(m_lab.clientProcesses(QStringLiteral("wireguard-go")).size(), kernel ? 0 : 1);
        QCOMPARE(owned["rules"].size(), size_t(2)); // the default route's pair, IPv4 only
        QCOMPARE(owned["tables"].size(), size_t(1));
        // The lab's resolv.conf is a plain file nobody manages: replaced, and kept to be put back.
        QCOMPARE(owned.value("dnsManager", std::string()), "resolv.conf");
        QVERIFY(owned["dns"].empty());
        QCOMPARE(await(client.currentStage()).dnsManager, QStringLiteral("resolv.conf"));
        QVERIFY(await(client.currentStage()).dnsThroughTunnel);

        const TunnelReply again =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QVERIFY(again.error.contains(QStringLiteral("already running")));
        QCOMPARE(again.code, ErrorCode::AlreadyRunning);
        QVERIFY(await(client.initialize(QStringLiteral("wg0"))).ok());
        const TunnelReply renamed = await(client.initialize(QStringLiteral("wg1")));
        QCOMPARE(renamed.code, ErrorCode::Busy);
        QVERIFY(m_lab.pingThroughTunnel()); // none of these calls disturbed the tunnel

        stages.clear();
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QTRY_COMPARE(stages, (QList<TunnelStage>{TunnelStage::Disconnecting, TunnelStage::Disconnected}));
        QCOMPARE(m_lab.leftovers(), QString());
        QVERIFY(!QFile::exists(stateDir + QStringLiteral("/wg0.owned")));
        QVERIFY(!QFile::exists(stateDir + QStringLiteral("/wg0.config")));
        QVERIFY(await(client.stop()).error.contains(QStringLiteral("not running")));
        QVERIFY(!m_daemon->log().contains(privateKey().toUtf8()));
    }

    // While the user wants to be connected, a tunnel whose wireguard-go died is brought back by
    // the daemon itself; meanwhile it says "connecting", as a reconnect.
    void killedWireguardGoIsBroughtBack()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        TunnelStage stage = TunnelStage::Disconnected;
        connect(&client, &TunnelDaemonClient::stageChanged, this, [&stage](TunnelStage s) { stage = s; });
        QVERIFY(await(client.subscribe()).ok());
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connected, kConnectTimeoutMs);

        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        QCOMPARE(kill(pid_t(wireguard.first()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connecting, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connected, 40000);
        QVERIFY2(m_lab.pingThroughTunnel(), m_daemon->log().constData());
        QCOMPARE(m_lab.clientProcesses(QStringLiteral("wireguard-go")).size(), 1);
        QVERIFY(await(client.stop()).ok());
        QCOMPARE(m_lab.leftovers(), QString());
    }

    void restartedDaemonAdoptsTheRunningTunnel()
    {
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        }
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        m_daemon.reset(); // the tunnel outlives the daemon
        QVERIFY(m_lab.pingThroughTunnel());

        QVERIFY(startDaemon(wireguard.first()));
        TunnelDaemonClient client(m_daemon->socketPath());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")))
                    .error.contains(QStringLiteral("already running")));
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // A tunnel as large as a node may hand out (here 4000 AllowedIPs) across a restart of the
    // daemon: its record is read back, and one damaged on disk still counts as ours. A stop takes
    // all of it down, --stop-tunnel then finds nothing running, and the name's next start is not
    // refused.
    void largeTunnelAcrossARestart_data()
    {
        QTest::addColumn<QByteArray>("damage"); // what the record is cut to, or written over with
        QTest::newRow("record as written") << QByteArray();
        QTest::newRow("record cut short") << QByteArray("half");
        QTest::newRow("record not JSON") << QByteArray("not a record\n");
    }

    void largeTunnelAcrossARestart()
    {
        QFETCH(QByteArray, damage);
        QStringList networks;
        for (int i = 0; i < 4000; ++i)
            networks.append(QStringLiteral("10.2.%1.%2").arg(i / 250).arg(i % 250 + 1));
        const QString config = m_lab.clientConfig().replace(QStringLiteral("AllowedIPs = 0.0.0.0/0"),
                                                            QStringLiteral("AllowedIPs = 0.0.0.0/0,") + networks.join(u','));
        {
            TunnelDaemonClient client(m_daemon->socketPath());
            const TunnelReply started = await(client.start(QStringLiteral("node.test"), config, QStringLiteral("provider.test")));
            QVERIFY2(started.ok(), qPrintable(started.error));
            QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        }
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        const QString record = QStringLiteral("/proc/%1/root/run/lumivane/private/wg0.owned").arg(wireguard.first());
        m_daemon.reset();
        if (damage == "half") {
            QVERIFY(QFile::resize(record, QFileInfo(record).size() / 2));
        } else if (!damage.isEmpty()) {
            QFile file(record);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(damage) == damage.size());
        }

        QVERIFY(startDaemon(wireguard.first()));
        TunnelDaemonClient client(m_daemon->socketPath());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QCOMPARE(m_daemon->log().contains("is damaged: what of wg0 carries our marks is taken as ours"), !damage.isEmpty());
        QVERIFY(m_lab.pingThroughTunnel());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error + u'\n' + QString::fromUtf8(m_daemon->log())));
        QCOMPARE(m_lab.leftovers(), QString());
        const ToolRun command = runTool(DaemonProcess::binary(),
                                        {QStringLiteral("--stop-tunnel"), QStringLiteral("--socket"), m_daemon->socketPath()});
        QCOMPARE(command.exitCode, 0);
        QCOMPARE(command.out, QByteArray("lumivane-tunneld: no tunnel was running\n"));

        const TunnelReply again = await(client.start(QStringLiteral("node.test"), config, QStringLiteral("provider.test")));
        QVERIFY2(again.ok(), qPrintable(again.error));
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(await(client.stop()).ok());
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // A node that never answers: the tunnel routes everything and carries nothing. It must read as
    // connecting (never as disconnected), another configuration must replace it, a stop end it.
    void deadNodeIsReplacedByTheNextConfiguration()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        const QString deadNode =
            m_lab.clientConfig().replace(kNodeEndpoint, QStringLiteral("192.0.2.3:51820"));
        QVERIFY(await(client.start(QStringLiteral("dead.test"), deadNode, QStringLiteral("provider.test"))).ok());
        const TunnelReply waiting = await(client.currentStage());
        QCOMPARE(waiting.stage, TunnelStage::Connecting);
        QVERIFY(!waiting.handshakeAgeSeconds);

        const TunnelReply replaced =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QVERIFY2(replaced.ok(), qPrintable(replaced.error));
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(await(client.currentStage()).handshakeAgeSeconds.value_or(-1) >= 0);
        QVERIFY(m_lab.pingThroughTunnel());
        QCOMPARE(m_lab.clientProcesses(QStringLiteral("wireguard-go")).size(), 1);

        QVERIFY(await(client.start(QStringLiteral("dead.test"), deadNode, QStringLiteral("provider.test"))).ok());
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QCOMPARE(m_lab.leftovers(), QString());
    }

    void stopDuringStartWaitsForItsTurn()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QList<TunnelStage> stages;
        connect(&client, &TunnelDaemonClient::stageChanged, this, [&stages](TunnelStage stage) { stages.append(stage); });
        QVERIFY(await(client.subscribe()).ok());
        // Both requests are on the wire before the start has finished.
        QCoro::Task<TunnelReply> starting =
            client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"));
        QCoro::Task<TunnelReply> stopping = client.stop();
        const TunnelReply started = await(std::move(starting));
        const TunnelReply stopped = await(std::move(stopping));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QTRY_COMPARE(stages.last(), TunnelStage::Disconnected);
        QVERIFY(stages.contains(TunnelStage::Disconnecting));
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // An interface under our name that the daemon did not bring up belongs to someone else.
    void foreignInterfaceIsNeitherAdoptedNorDeleted()
    {
        // A tun device, as a userspace WireGuard of someone else's would have.
        QVERIFY(ip({QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), QStringLiteral("wg0"),
                    QStringLiteral("mode"), QStringLiteral("tun")}));
        const auto foreignPresent = [this] {
            return ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")});
        };
        TunnelDaemonClient client(m_daemon->socketPath());
        QTest::qWait(1500); // a poll has seen it
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Disconnected);
        const TunnelReply stopped = await(client.stop());
        QCOMPARE(stopped.code, ErrorCode::NotRunning);
        QVERIFY(foreignPresent());
        const TunnelReply started =
            await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QCOMPARE(started.code, ErrorCode::Refused);
        QVERIFY2(started.error.contains(QStringLiteral("wg0")), qPrintable(started.error));
        QVERIFY(foreignPresent());
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("wg0")}));
    }

    // Rules like another wg-quick tunnel's, and a DNS entry someone else made under our name.
    void foreignRulesAndDnsEntriesAreLeftAlone()
    {
        const QStringList foreignRules[] = {
            {QStringLiteral("not"), QStringLiteral("fwmark"), QStringLiteral("51999"), QStringLiteral("table"),
             QStringLiteral("51999"), QStringLiteral("priority"), QStringLiteral("31000")},
            {QStringLiteral("table"), QStringLiteral("main"), QStringLiteral("suppress_prefixlength"), QStringLiteral("0"),
             QStringLiteral("priority"), QStringLiteral("31001")},
        };
        for (const QStringList &rule : foreignRules)
            QVERIFY(ip(QStringList{QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("add")} + rule));
        const auto foreignRulesLeft = [this] {
            const QByteArray rules =
                runTool(QStringLiteral("ip"), {QStringLiteral("-n"), m_lab.clientNamespace(), QStringLiteral("-4"),
                                               QStringLiteral("rule"), QStringLiteral("show")})
                    .out;
            return int(rules.contains("31000:")) + int(rules.contains("31001:"));
        };
        QVERIFY(inDaemonMounts({QStringLiteral("resolvconf"), QStringLiteral("-a"), QStringLiteral("wg0")},
                               "nameserver 10.66.0.99\n"));
        const auto foreignDnsLeft = [this] {
            return runTool(QStringLiteral("nsenter"),
                           {QStringLiteral("-t"), QString::number(m_daemon->pid()), QStringLiteral("-m"), QStringLiteral("-n"),
                            QStringLiteral("resolvconf"), QStringLiteral("-l"), QStringLiteral("wg0")})
                .out.contains("10.66.0.99");
        };

        TunnelDaemonClient client(m_daemon->socketPath());
        QCOMPARE(await(client.stop()).code, ErrorCode::NotRunning);
        QCOMPARE(foreignRulesLeft(), 2);
        QVERIFY(foreignDnsLeft());

        // Our own tunnel replaces the DNS entry under its name, as wg-quick does; the rules stay.
        QVERIFY(
            inDaemonMounts({QStringLiteral("resolvconf"), QStringLiteral("-d"), QStringLiteral("wg0"), QStringLiteral("-f")}));
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(m_lab.pingThroughTunnel());
        QVERIFY(await(client.stop()).ok());
        QCOMPARE(foreignRulesLeft(), 2);

        for (const QStringList &rule : foreignRules)
            QVERIFY(ip(QStringList{QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("delete")} + rule));
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // The clean-up of a dead tunnel and the start after it take turns: the start keeps its rules,
    // DNS entry and configuration file.
    void cleanupOfADeadTunnelAndTheNextStartTakeTurns()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        QCOMPARE(kill(pid_t(wireguard.first()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connecting, 5000);

        // The stop ends the daemon's own attempt to bring the tunnel back, whichever step it is in.
        QCoro::Task<TunnelReply> stopping = client.stop();
        QCoro::Task<TunnelReply> starting =
            client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"));
        const TunnelReply stopped = await(std::move(stopping));
        QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
        const TunnelReply started = await(std::move(starting));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(QFile::exists(stateDirectory() + QStringLiteral("/wg0.owned")));
        QFile resolv(m_lab.resolvConfPath());
        QVERIFY(resolv.open(QIODevice::ReadOnly));
        QVERIFY(resolv.readAll().contains("nameserver 10.66.0.1"));
        QVERIFY(m_lab.pingThroughTunnel());
        QVERIFY(await(client.stop()).ok());
        QCOMPARE(m_lab.leftovers(), QString());
    }

    // One write holding a start and three guard changes, a thousand times over: every request is
    // answered, in order, by a daemon that is still there. The start holds the turn while its
    // endpoint fails to resolve; the changes, which finish without waiting, hand it on at once.
    void pipelinedStartAndGuardChanges()
    {
        QLocalSocket socket;
        socket.connectToServer(m_daemon->socketPath());
        QVERIFY(socket.waitForConnected(2000));
        nlohmann::json start = {{"op", "start"},
                                {"serverAddress", "nowhere.test"},
                                {"providerId", "provider.test"},
                                {"config", m_lab.clientConfig(QStringLiteral("nowhere.test:51820")).toStdString()}};
        for (int round = 0; round < 1000; ++round) {
            const int first = round * 4;
            start["id"] = first;
            QByteArray burst = QByteArray::fromStdString(start.dump()) + '\n';
            for (int change = 1; change <= 3; ++change)
                burst += "{\"id\":" + QByteArray::number(first + change) + ",\"op\":\"setGuard\",\"killSwitch\":\"auto\",\"allowLan\":" +
                         (change == 2 ? "true" : "false") + "}\n";
            socket.write(burst);
            QList<nlohmann::json> answers;
            // With the loop running: the daemon's log is read from it, and a daemon whose log is
            // not read stops.
            const QDeadlineTimer deadline(10000);
            while (answers.size() < 4 && !deadline.hasExpired()) {
                if (!socket.canReadLine())
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                while (socket.canReadLine()) {
                    const auto answer = nlohmann::json::parse(socket.readLine().toStdString(), nullptr, false);
                    if (answer.is_object() && answer.contains("id"))
                        answers.append(answer);
                }
            }
            QVERIFY2(answers.size() == 4, qPrintable(QStringLiteral("round %1: %2 answers\n").arg(round).arg(answers.size()) +
                                                     QString::fromUtf8(m_daemon->log().right(3000))));
            QCOMPARE(answers[0].value("id", -1), first);
            QVERIFY2(answers[0].value("error", std::string()).find("does not resolve") != std::string::npos,
                     answers[0].dump().c_str());
            for (int change = 1; change <= 3; ++change) {
                QCOMPARE(answers[change].value("id", -1), first + change);
                QVERIFY2(answers[change].value("ok", false), answers[change].dump().c_str());
            }
        }
    }

    // A member of the group fills what it may of the queue with starts whose endpoints never
    // resolve (the node drops DNS, so each lookup waits for the resolver's time-outs), and more
    // than it may. Root's stop, or the package's --stop-tunnel, still takes the tunnel down, and
    // the member's starts are all answered, none bringing anything up.
    void stopGoesThroughAMembersJam_data()
    {
        QTest::addColumn<bool>("stopCommand");
        QTest::newRow("root's stop") << false;
        QTest::newRow("--stop-tunnel") << true;
    }

    void stopGoesThroughAMembersJam()
    {
        QFETCH(bool, stopCommand);
        TunnelDaemonClient client(m_daemon->socketPath());
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        const QStringList inNode{QStringLiteral("netns"), QStringLiteral("exec"), m_lab.nodeNamespace(), QStringLiteral("nft"),
                                 QStringLiteral("-f"), QStringLiteral("-")};
        QCOMPARE(runTool(QStringLiteral("ip"), inNode,
                         "table inet lvjam { chain input { type filter hook input priority 0; udp dport 53 drop; "
                         "tcp dport 53 drop; }; }\n")
                     .exitCode,
                 0);

        // Members reach the socket through the daemon's folder.
        QCOMPARE(chmod(QFile::encodeName(m_daemon->directory()).constData(), 0750), 0);
        QLocalSocket member;
        QVERIFY(member.setSocketDescriptor(connectAsMember(m_daemon->socketPath(), 65534)));
        constexpr int kStarts = 40;
        QByteArray burst;
        for (int id = 1; id <= kStarts; ++id) {
            const nlohmann::json start = {
                {"id", id},
                {"op", "start"},
                {"serverAddress", "jam.test"},
                {"providerId", "provider.test"},
                {"config", m_lab.clientConfig(QStringLiteral("jam%1.test:51820").arg(id)).toStdString()}};
            burst += QByteArray::fromStdString(start.dump()) + '\n';
        }
        member.write(burst);
        QList<nlohmann::json> answers;
        const auto readAnswers = [&] {
            while (member.canReadLine())
                answers.append(nlohmann::json::parse(member.readLine().toStdString(), nullptr, false));
            return answers.size();
        };
        // Beyond its share, at once: the line is full for this member.
        QTRY_COMPARE(readAnswers(), kStarts - OperationQueue::kMaxWaitingPerMember);
        for (const nlohmann::json &answer : std::as_const(answers))
            QCOMPARE(answer.value("error", std::string()), "too many tunnel operations are waiting; try again");
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Connecting); // the first is resolving its name

        if (stopCommand) {
            const ToolRun stopped = runTool(DaemonProcess::binary(),
                                            {QStringLiteral("--stop-tunnel"), QStringLiteral("--socket"), m_daemon->socketPath()});
            QCOMPARE(stopped.exitCode, 0);
            QCOMPARE(stopped.out, QByteArray("lumivane-tunneld: tunnel stopped\n"));
        } else {
            const TunnelReply stopped = await(client.stop());
            QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        }
        QCOMPARE(m_lab.leftovers(), QString());
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Disconnected);
        // The one resolving learns so when its lookup gives up.
        QTRY_COMPARE_WITH_TIMEOUT(readAnswers(), kStarts, 30000);
        for (const nlohmann::json &answer : std::as_const(answers))
            QCOMPARE(answer.value("ok", true), false);
        QVERIFY(answers.last().value("error", std::string()).find("a stop came after it") != std::string::npos);
        QCOMPARE(m_lab.leftovers(), QString());
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Disconnected);
        QCOMPARE(runTool(QStringLiteral("ip"), inNode, "delete table inet lvjam\n").exitCode, 0);
    }

    // What removing the package runs while connected: the tunnel comes down through the daemon.
    void stopCommandTakesTheTunnelDown()
    {
        TunnelDaemonClient client(m_daemon->socketPath());
        TunnelStage stage = TunnelStage::Disconnected;
        connect(&client, &TunnelDaemonClient::stageChanged, this, [&stage](TunnelStage s) { stage = s; });
        QVERIFY(await(client.subscribe()).ok());
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connected, kConnectTimeoutMs);

        const QStringList command{QStringLiteral("--stop-tunnel"), QStringLiteral("--socket"), m_daemon->socketPath()};
        const ToolRun stopped = runTool(DaemonProcess::binary(), command, {}, 60000);
        QCOMPARE(stopped.exitCode, 0);
        QCOMPARE(stopped.out, QByteArray("lumivane-tunneld: tunnel stopped\n"));
        QCOMPARE(m_lab.leftovers(), QString());
        QTRY_COMPARE(stage, TunnelStage::Disconnected);
        const ToolRun again = runTool(DaemonProcess::binary(), command);
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(again.out, QByteArray("lumivane-tunneld: no tunnel was running\n"));
    }

private:
    // ip in the client namespace; true when it succeeded.
    bool ip(const QStringList &arguments) const
    {
        const ToolRun run = runTool(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), m_lab.clientNamespace()} + arguments);
        if (run.exitCode != 0)
            qWarning("ip %s: %s", qPrintable(arguments.join(u' ')), run.err.constData());
        return run.exitCode == 0;
    }

    // A command where the daemon's files live (its private /run), in the client namespace.
    bool inDaemonMounts(const QStringList &command, const QByteArray &input = {}) const
    {
        const ToolRun run = runTool(
            QStringLiteral("nsenter"),
            QStringList{QStringLiteral("-t"), QString::number(m_daemon->pid()), QStringLiteral("-m"), QStringLiteral("-n")} +
                command,
            input);
        if (run.exitCode != 0)
            qWarning("%s: %s", qPrintable(command.join(u' ')), run.err.constData());
        return run.exitCode == 0;
    }

    QString stateDirectory() const { return QStringLiteral("/proc/%1/root/run/lumivane/private").arg(m_daemon->pid()); }

    bool startDaemon(qint64 joinMountsOf = 0, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_daemon = std::make_unique<DaemonProcess>();
        const bool started = m_daemon->start({}, environment, m_lab.enterClient(joinMountsOf));
        if (!started)
            qWarning("daemon did not start: %s", m_daemon->log().constData());
        return started;
    }

    QString privateKey() const
    {
        const QString config = m_lab.clientConfig();
        const qsizetype at = config.indexOf(QStringLiteral("PrivateKey = ")) + 13;
        return config.mid(at, 44);
    }

    NamespaceLab m_lab;
    std::unique_ptr<DaemonProcess> m_daemon;
};

QTEST_GUILESS_MAIN(TunneldRealTunnelTest)
#include "tst_tunneld_real_tunnel.moc"
