// A real WireGuard tunnel through lumivane-tunneld, between two network namespaces made for this
// run. The daemon lives in the client namespace under a private mount namespace, so wg-quick's
// DNS, rules and sockets land there and never on the machine.
#include "daemon_fixture.h"
#include "namespace_lab.h"
#include "tunnel_daemon_client.h"

#include <QFile>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;

namespace {

// Drives a root-only, end-to-end check of the daemon: connect, carry pings, stop, recover from a
// killed wireguard-go, and take over a tunnel that outlived its daemon. The lab and the daemon are
// shared by all cases, while each case opens its own client on the daemon's socket. init() stops
// whatever tunnel an earlier case left, so the cases don't depend on each other's success. This
// helper runs the event loop until a call is answered, so stage signals can arrive while a test
// waits.
template <typename T>
T await(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}

// An ok reply to start() does not yet mean Connected, so the tests wait this long for the stage as
// well.
constexpr int kConnectTimeoutMs = 15000;

}  // namespace

class TunneldRealTunnelTest : public QObject {
    Q_OBJECT
private slots:
    // A failure here keeps QTest from running any of the cases, so they can take the lab and a
    // started daemon as given.
    void initTestCase() {
        QVERIFY2(geteuid() == 0, "the real tunnel test needs root (network namespaces, wg-quick)");
        const QString problem = m_lab.setUp();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(startDaemon());
    }

    // Each case begins with the tunnel down, even after an earlier case failed half-way.
    void init() {
        // The adoption case drops the daemon half-way; if it fails there, the pointer is still
        // null when the next case begins.
        if (!m_daemon) QVERIFY(startDaemon());
        TunnelDaemonClient client(m_daemon->socketPath());
        const TunnelReply stopped = await(client.stop());
        // "not running" is the usual answer here and as good as a successful stop; any other error
        // means the tunnel may still be up.
        QVERIFY2(stopped.ok() || stopped.error.contains(QStringLiteral("not running")), qPrintable(stopped.error));
    }

    void cleanupTestCase() {
        // The daemon lives inside the lab's client namespace, so it goes before the lab is taken
        // down.
        m_daemon.reset();
        m_lab.tearDown();
    }

    void startConnectsCarriesTrafficAndStopLeavesNothing() {
        TunnelDaemonClient client(m_daemon->socketPath());
        QList<TunnelStage> stages;
        connect(&client, &TunnelDaemonClient::stageChanged, this, [&stages](TunnelStage stage) { stages.append(stage); });
        // Subscribing before start() is what lets the list below begin with Connecting.
        QCOMPARE(await(client.subscribe()).stage, TunnelStage::Disconnected);
        QVERIFY(await(client.initialize(QStringLiteral("wg0"))).ok());

        const TunnelReply started = await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QVERIFY2(started.ok(), qPrintable(started.error + u'\n' + QString::fromUtf8(m_daemon->log())));
        QTRY_VERIFY_WITH_TIMEOUT(stages.contains(TunnelStage::Connected), kConnectTimeoutMs);
        QCOMPARE(stages.first(), TunnelStage::Connecting);
        QCOMPARE(await(client.currentStage()).stage, TunnelStage::Connected);
        QVERIFY(m_lab.pingThroughTunnel());

        // The file wg-quick read is ours, private, and holds only what we parsed.
        const QString stateDir = QStringLiteral("/proc/%1/root/run/lumivane/private").arg(m_daemon->pid());
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(stateDir + QStringLiteral("/wg0.conf")).constData(), &info), 0);
        // The mask drops the file type bits and keeps the permissions together with setuid, setgid
        // and sticky.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(stat(QFile::encodeName(stateDir).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        QFile resolv(m_lab.resolvConfPath());
        QVERIFY(resolv.open(QIODevice::ReadOnly));
        QVERIFY(resolv.readAll().contains("nameserver 10.66.0.1"));

        const TunnelReply again = await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QVERIFY(again.error.contains(QStringLiteral("already running")));
        QCOMPARE(again.code, ErrorCode::AlreadyRunning);
        // While the tunnel is up, initialize() accepts the name already in use and refuses another
        // one as Busy.
        QVERIFY(await(client.initialize(QStringLiteral("wg0"))).ok());
        const TunnelReply renamed = await(client.initialize(QStringLiteral("wg1")));
        QCOMPARE(renamed.code, ErrorCode::Busy);
        QVERIFY(m_lab.pingThroughTunnel());  // none of these calls disturbed the tunnel

        // Forgets the connecting stages so that the comparison below sees exactly the two of the
        // stop, in order.
        stages.clear();
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        // Retried because the stage signals may arrive after the reply to stop().
        QTRY_COMPARE(stages, (QList<TunnelStage>{TunnelStage::Disconnecting, TunnelStage::Disconnected}));
        QCOMPARE(m_lab.leftovers(), QString());
        QVERIFY(!QFile::exists(stateDir + QStringLiteral("/wg0.conf")));
        QVERIFY(await(client.stop()).error.contains(QStringLiteral("not running")));
        // Checked last, so the log covers the start, the refused calls and the stop.
        QVERIFY(!m_daemon->log().contains(privateKey().toUtf8()));
    }

    void killedWireguardGoDoesNotBlockTheNextStart() {
        TunnelDaemonClient client(m_daemon->socketPath());
        // Holds only the latest stage, which is enough here because each wait is for a single
        // state.
        TunnelStage stage = TunnelStage::Disconnected;
        connect(&client, &TunnelDaemonClient::stageChanged, this, [&stage](TunnelStage s) { stage = s; });
        QVERIFY(await(client.subscribe()).ok());
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connected, kConnectTimeoutMs);

        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        // SIGKILL can't be caught, so wireguard-go gets no chance to clean up after itself.
        QCOMPARE(kill(pid_t(wireguard.first()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Disconnected, 5000);
        // Proves that the next start really meets remains; without them this case would show
        // nothing beyond an ordinary start.
        QVERIFY(!m_lab.leftovers().isEmpty());  // rules, nft table and DNS of the dead tunnel remain

        const TunnelReply again = await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")));
        QVERIFY2(again.ok(), qPrintable(again.error + u'\n' + QString::fromUtf8(m_daemon->log())));
        QTRY_COMPARE_WITH_TIMEOUT(stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(m_lab.pingThroughTunnel());
        QVERIFY(await(client.stop()).ok());
        // Covers the remains of both tunnels, the killed one and its successor.
        QCOMPARE(m_lab.leftovers(), QString());
    }

    void restartedDaemonAdoptsTheRunningTunnel() {
        {
            // The scope closes this client before its daemon is dropped below.
            TunnelDaemonClient client(m_daemon->socketPath());
            QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test"))).ok());
        }
        const QList<qint64> wireguard = m_lab.clientProcesses(QStringLiteral("wireguard-go"));
        QCOMPARE(wireguard.size(), 1);
        m_daemon.reset();  // the tunnel outlives the daemon
        QVERIFY(m_lab.pingThroughTunnel());

        // The new daemon joins the mounts of the running wireguard-go, since the tunnel's files
        // live in that private mount namespace and not in a fresh one.
        QVERIFY(startDaemon(wireguard.first()));
        TunnelDaemonClient client(m_daemon->socketPath());
        // This client has not subscribed, so each retry asks the daemon again instead of waiting
        // for a signal.
        QTRY_COMPARE_WITH_TIMEOUT(await(client.currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
        QVERIFY(await(client.start(QStringLiteral("node.test"), m_lab.clientConfig(), QStringLiteral("provider.test")))
                    .error.contains(QStringLiteral("already running")));
        const TunnelReply stopped = await(client.stop());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QCOMPARE(m_lab.leftovers(), QString());
    }

private:
    // Replaces any daemon held before. With 0 no process is named whose mounts to join; a pid
    // makes the daemon enter that process's mounts. After a failed start the object is kept, so
    // its log can still be read.
    bool startDaemon(qint64 joinMountsOf = 0) {
        m_daemon = std::make_unique<DaemonProcess>();
        const bool started = m_daemon->start({}, QProcessEnvironment::systemEnvironment(), m_lab.enterClient(joinMountsOf));
        if (!started) qWarning("daemon did not start: %s", m_daemon->log().constData());
        return started;
    }

    QString privateKey() const {
        const QString config = m_lab.clientConfig();
        // 13 is the length of "PrivateKey = ", and a 32-byte key is 44 characters in base64. The
        // lab's configuration has to contain the line with exactly this spacing.
        const qsizetype at = config.indexOf(QStringLiteral("PrivateKey = ")) + 13;
        return config.mid(at, 44);
    }

    // Declared before the daemon so that it is destroyed after it.
    NamespaceLab m_lab;
    std::unique_ptr<DaemonProcess> m_daemon;
};

QTEST_GUILESS_MAIN(TunneldRealTunnelTest)
#include "tst_tunneld_real_tunnel.moc"
