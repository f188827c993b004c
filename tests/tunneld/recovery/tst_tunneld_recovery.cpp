// The daemon brings a real tunnel back by itself when its path breaks: a link that goes away, a
// client that roams, a node that moves under its name, a machine that wakes up, a rule another
// program deleted, a node that died. Between two network namespaces made for this run, with a
// ping through the tunnel as the user's traffic and no request from the app after the start.
#include "daemon_fixture.h"
#include "lab_common.h"
#include "open_bus_config.h"
#include "namespace_lab.h"
#include "client/tunnel_daemon_client.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using lumivane::tunneld::ErrorCode;
using lumivane::tunneld::TunnelStage;
using Side = NamespaceLab::Side;

namespace {

// Past a stall (15 s without an answer), a failed attempt and its pause.
constexpr int kRecoverTimeoutMs = 60000;

struct StageEvent
{
    QString stage;
    bool reconnecting = false;
    bool operator==(const StageEvent &) const = default;
};

// A subscriber on the daemon's socket that keeps every stage push as it came, with its
// "reconnecting" flag (what the app's status reads).
class StageListener : public QObject
{
public:
    explicit StageListener(const QString &socketPath)
    {
        connect(&m_socket, &QLocalSocket::readyRead, this, [this] {
            while (m_socket.canReadLine()) {
                const auto line = nlohmann::json::parse(m_socket.readLine().toStdString(), nullptr, false);
                if (line.is_object() && line.value("event", std::string()) == "stage")
                    events.append({QString::fromStdString(line.value("stage", std::string())), line.value("reconnecting", false)});
            }
        });
        m_socket.connectToServer(socketPath);
        if (m_socket.waitForConnected(5000))
            m_socket.write("{\"id\":1,\"op\":\"subscribe\"}\n");
    }
    bool saw(const StageEvent &event) const { return events.contains(event); }
    QString last() const { return events.isEmpty() ? QString() : events.last().stage; }
    // The stages since the first push of `event`; empty when it never came.
    QStringList after(const StageEvent &event) const
    {
        QStringList stages;
        for (qsizetype i = events.indexOf(event) + 1; i > 0 && i < events.size(); ++i)
            stages.append(events[i].stage);
        return stages;
    }

    QList<StageEvent> events;

private:
    QLocalSocket m_socket;
};

const StageEvent kReconnecting{QStringLiteral("connecting"), true};

// CPU seconds the process has used (user and system), from /proc/<pid>/stat.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name (which may hold spaces) start with the state, field 3.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace

class TunneldRecoveryTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void linkLossUnderTraffic();
    void roamingToANewAddress();
    void nodeMovesUnderItsName();
    void resumeFromSleep();
    void removedRuleOrRouteIsPutBack_data();
    void removedRuleOrRouteIsPutBack();
    void deadNodeKeepsTryingQuietlyUntilStopped_data();
    void deadNodeKeepsTryingQuietlyUntilStopped();
    void peerRoamedPastTheGuardIsSetBack();
    void restartedDaemonBringsTheTunnelBack_data();
    void restartedDaemonBringsTheTunnelBack();
    void unusableKeptConfigurationOnlyWaits_data();
    void unusableKeptConfigurationOnlyWaits();
    void failedStartUnderTheKillSwitchKeepsBlocking_data();
    void failedStartUnderTheKillSwitchKeepsBlocking();

private:
    // SIGKILL, then `meanwhile` while no daemon runs, then a new daemon in the same mounts (its
    // /run, where the state folder is, held meanwhile by a process of ours).
    void restartDaemon(const std::function<void()> &meanwhile);
    // The configuration the daemon keeps for its restart, seen from outside its mounts.
    QString keptConfigPath() const
    {
        return QStringLiteral("/proc/%1/root%2/wg0.config").arg(m_mounts.pid()).arg(kStateDir);
    }
    QString keptConfigProblem() const;
    QString privateKey() const;
    // The node's end of the link leaves 192.0.2.2 for 192.0.2.3, and its name follows.
    void moveNodeOnTheLink();
    // Starts the tunnel with `config` and waits for a ping through it; the traffic then runs.
    void connectWithTraffic(const QString &config = {});
    void expectTrafficAgain(StageListener &listener);
    void sleepSignal(bool sleeping);
    int linesWith(const QString &part) { return int(m_daemon->log().count(part.toUtf8())); }

    NamespaceLab m_lab;
    std::unique_ptr<DaemonProcess> m_daemon;
    std::unique_ptr<TunnelDaemonClient> m_client;
    // A private system bus with a stand-in logind on it.
    QTemporaryDir m_busDir;
    QProcess m_bus;
    QString m_busAddress;
    QProcessEnvironment m_environment;
    MountsHolder m_mounts;
};

void TunneldRecoveryTest::initTestCase()
{
    QVERIFY2(geteuid() == 0, "the recovery test needs root (network namespaces, WireGuard)");
    const QString problem = m_lab.setUp();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QVERIFY(m_busDir.isValid());
    bool started = false;
    m_busAddress = startOpenBus(m_bus, m_busDir.path(), &started);
    QVERIFY2(started, "dbus-daemon is not installed (scripts/setup-deps installs it)");
    QVERIFY(!m_busAddress.isEmpty());
    QDBusConnection logind = QDBusConnection::connectToBus(m_busAddress, QStringLiteral("logind"));
    QVERIFY(logind.isConnected());
    QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_busAddress);
    m_daemon = std::make_unique<DaemonProcess>();
    QVERIFY2(m_daemon->start({}, m_environment, m_lab.enterClient()), m_daemon->log().constData());
    m_client = std::make_unique<TunnelDaemonClient>(m_daemon->socketPath());
    QVERIFY(m_mounts.start(m_lab.enterClient(m_daemon->pid())));
}

// Each case begins with the tunnel down and the lab as set up, even after an earlier case failed
// half-way.
void TunneldRecoveryTest::init()
{
    const TunnelReply stopped = await(m_client->stop());
    QVERIFY2(stopped.ok() || stopped.code == ErrorCode::NotRunning, qPrintable(stopped.error));
    const QString problem = m_lab.restore();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// What the daemon said is what tells a recovery that went wrong.
void TunneldRecoveryTest::cleanup()
{
    if (!QTest::currentTestFailed())
        return;
    // Line by line: Qt Test cuts long messages short.
    const QList<QByteArray> lines = m_daemon->log().split('\n');
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 80); i < lines.size(); ++i)
        qWarning("daemon: %s", lines[i].constData());
    QFile resolv(m_lab.resolvConfPath());
    if (resolv.open(QIODevice::ReadOnly))
        qWarning("resolv.conf: %s", resolv.readAll().constData());
    const ToolRun entries = runTool(QStringLiteral("nsenter"), {QStringLiteral("-t"), QString::number(m_daemon->pid()), QStringLiteral("-m"),
                                                                QStringLiteral("-n"), QStringLiteral("resolvconf"), QStringLiteral("-i")});
    qWarning("DNS entries: %s", entries.out.constData());
}

void TunneldRecoveryTest::cleanupTestCase()
{
    if (m_client)
        await(m_client->stop());
    m_client.reset();
    m_daemon.reset();
    m_mounts.stop();
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    m_bus.terminate();
    m_bus.waitForFinished();
    m_lab.tearDown();
}

void TunneldRecoveryTest::connectWithTraffic(const QString &config)
{
    const TunnelReply started = await(m_client->start(QStringLiteral("node.test"), config.isEmpty() ? m_lab.clientConfig() : config,
                                                      QStringLiteral("provider.test")));
    QVERIFY2(started.ok(), qPrintable(started.error + u'\n' + QString::fromUtf8(m_daemon->log())));
    QTRY_COMPARE_WITH_TIMEOUT(await(m_client->currentStage()).stage, TunnelStage::Connected, kConnectTimeoutMs);
    QVERIFY(m_lab.pingThroughTunnel());
    m_lab.startTraffic();
}

// After an outage: the daemon said "connecting" as a reconnect, then "connected" by itself, and
// the tunnel carries traffic again.
void TunneldRecoveryTest::expectTrafficAgain(StageListener &listener)
{
    QTRY_VERIFY_WITH_TIMEOUT(listener.saw(kReconnecting), kRecoverTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(listener.after(kReconnecting).contains(QStringLiteral("connected")), m_daemon->log().constData(),
                              kRecoverTimeoutMs);
    QCOMPARE(listener.last(), QStringLiteral("connected"));
    QVERIFY2(!listener.after(kReconnecting).contains(QStringLiteral("disconnected")), "the outage read as a disconnection");
    QVERIFY2(m_lab.pingThroughTunnel(), m_daemon->log().constData());
    const TunnelReply now = await(m_client->currentStage());
    QCOMPARE(now.stage, TunnelStage::Connected);
    QVERIFY(now.handshakeAgeSeconds.value_or(999) < 30);
}

void TunneldRecoveryTest::restartDaemon(const std::function<void()> &meanwhile)
{
    m_daemon->kill();
    meanwhile();
    QVERIFY2(m_daemon->start({}, m_environment, m_lab.enterClient(m_mounts.pid())), m_daemon->log().constData());
}

// Empty when the kept configuration is there for root alone (0600 in a 0700 folder).
QString TunneldRecoveryTest::keptConfigProblem() const
{
    const QByteArray path = QFile::encodeName(keptConfigPath());
    const QByteArray folder = QFile::encodeName(QFileInfo(keptConfigPath()).absolutePath());
    struct stat file
    {}, dir{};
    if (stat(path.constData(), &file) != 0 || stat(folder.constData(), &dir) != 0)
        return QStringLiteral("no kept configuration");
    if ((file.st_mode & 07777) != 0600 || file.st_uid != 0)
        return QStringLiteral("the kept configuration is shared: mode %1").arg(file.st_mode & 07777, 0, 8);
    if ((dir.st_mode & 07777) != 0700)
        return QStringLiteral("the state folder is open to others: mode %1").arg(dir.st_mode & 07777, 0, 8);
    return {};
}

QString TunneldRecoveryTest::privateKey() const
{
    static const QRegularExpression key(QStringLiteral("PrivateKey = (\\S+)"));
    return key.match(m_lab.clientConfig()).captured(1);
}

void TunneldRecoveryTest::moveNodeOnTheLink()
{
    // The old address first: removing a subnet's first address takes the others of it along.
    const QString link = m_lab.veth(Side::Node);
    QCOMPARE(m_lab.ip(Side::Node, {QStringLiteral("addr"), QStringLiteral("del"), QStringLiteral("192.0.2.2/24"),
                                   QStringLiteral("dev"), link}),
             QString());
    QCOMPARE(m_lab.ip(Side::Node, {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("192.0.2.3/24"),
                                   QStringLiteral("dev"), link}),
             QString());
    QVERIFY(m_lab.setHosts("192.0.2.3 node.lab.test\n"));
}

void TunneldRecoveryTest::sleepSignal(bool sleeping)
{
    QDBusConnection logind = QDBusConnection::connectToBus(m_busAddress, QStringLiteral("logind"));
    QDBusMessage message =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("PrepareForSleep"));
    message << sleeping;
    QVERIFY(logind.send(message));
    // A call after it returns once the bus has passed the signal on.
    QVERIFY(logind.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")));
}

void TunneldRecoveryTest::linkLossUnderTraffic()
{
    connectWithTraffic();
    StageListener listener(m_daemon->socketPath());
    QCOMPARE(m_lab.ip(Side::Client, {QStringLiteral("link"), QStringLiteral("set"), m_lab.veth(Side::Client), QStringLiteral("down")}),
             QString());
    QTest::qWait(8000);
    // Nothing flows: it must not read as connected meanwhile.
    QVERIFY2(listener.saw(kReconnecting), m_daemon->log().constData());
    QCOMPARE(await(m_client->currentStage()).stage, TunnelStage::Connecting);
    QCOMPARE(m_lab.ip(Side::Client, {QStringLiteral("link"), QStringLiteral("set"), m_lab.veth(Side::Client), QStringLiteral("up")}),
             QString());
    expectTrafficAgain(listener);
}

// New network, new address: the old one is gone, and with it the source the device had cached.
void TunneldRecoveryTest::roamingToANewAddress()
{
    connectWithTraffic();
    StageListener listener(m_daemon->socketPath());
    const QString link = m_lab.veth(Side::Client);
    QCOMPARE(m_lab.ip(Side::Client, {QStringLiteral("addr"), QStringLiteral("del"), QStringLiteral("192.0.2.1/24"),
                                     QStringLiteral("dev"), link}),
             QString());
    QCOMPARE(m_lab.ip(Side::Client, {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("192.0.2.11/24"),
                                     QStringLiteral("dev"), link}),
             QString());
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.pingThroughTunnel(), m_daemon->log().constData(), kRecoverTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(await(m_client->currentStage()).stage, TunnelStage::Connected, kRecoverTimeoutMs);
    QVERIFY(!listener.events.contains(StageEvent{QStringLiteral("disconnected"), false}));
}

// The node restarts at another address under the same name (it knows nothing of us then, so
// only we can find it): the name is looked up again.
void TunneldRecoveryTest::nodeMovesUnderItsName()
{
    QVERIFY(m_lab.setHosts("192.0.2.2 node.lab.test\n"));
    connectWithTraffic(m_lab.clientConfig(QStringLiteral("node.lab.test:51820")));
    StageListener listener(m_daemon->socketPath());
    m_lab.killNode();
    moveNodeOnTheLink();
    QCOMPARE(m_lab.startNode(), QString());
    expectTrafficAgain(listener);
    QVERIFY(m_daemon->log().contains("the node's address changed to 192.0.2.3"));
}

// A machine that wakes up finds its old path gone (here: the node did not answer for a while).
// logind's word that it woke makes the daemon act on the first unanswered packets, well before
// the 15 s after which it would judge the tunnel stalled on its own.
void TunneldRecoveryTest::resumeFromSleep()
{
    connectWithTraffic();
    StageListener listener(m_daemon->socketPath());
    const int wokeBefore = linesWith(QStringLiteral("the machine woke up"));
    const int stepsBefore = linesWith(QStringLiteral("recovery: R"));
    sleepSignal(true);
    m_lab.freezeNode(true);
    QTest::qWait(2000);
    sleepSignal(false);
    QTRY_VERIFY_WITH_TIMEOUT(linesWith(QStringLiteral("the machine woke up")) > wokeBefore, 5000);
    QTRY_VERIFY2_WITH_TIMEOUT(linesWith(QStringLiteral("recovery: R")) > stepsBefore, m_daemon->log().constData(), 10000);
    QVERIFY(listener.saw(kReconnecting));
    m_lab.freezeNode(false);
    expectTrafficAgain(listener);
}

void TunneldRecoveryTest::removedRuleOrRouteIsPutBack_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("rule to our table") << QStringLiteral("fwmark \\S+ lookup \\d+") << QByteArray("putting back our IPv4 policy rules");
    QTest::newRow("rule keeping local routes") << QStringLiteral("suppress_prefixlength") << QByteArray("putting back our IPv4 policy rules");
    QTest::newRow("route in our table") << QStringLiteral("route") << QByteArray("putting back our route to 0.0.0.0/0");
    // Half of a thousand routes of the main table, in one burst: they go back in one batch.
    QTest::newRow("many routes of the main table") << QStringLiteral("many routes") << QByteArray("of our routes, removed by another program");
}

void TunneldRecoveryTest::removedRuleOrRouteIsPutBack()
{
    QFETCH(QString, what);
    QFETCH(QByteArray, logged);
    QStringList many;
    for (int i = 0; what == QLatin1String("many routes") && i < 1000; ++i)
        many << QStringLiteral("%1.%2.0.0/16").arg(20 + i / 256).arg(i % 256);
    connectWithTraffic(many.isEmpty() ? m_lab.clientConfig()
                                      : m_lab.clientConfig(QStringLiteral("10.66.0.2/32"),
                                                           QStringLiteral("0.0.0.0/0,") + many.join(u','), QStringLiteral("10.66.0.1")));
    const qsizetype logBefore = m_daemon->log().size();
    const QString rules = QString::fromUtf8(policyRules(m_lab.clientNamespace(), 4));
    const QRegularExpressionMatch table = QRegularExpression(QStringLiteral("fwmark \\S+ lookup (\\d+)")).match(rules);
    QVERIFY2(table.hasMatch(), qPrintable(rules));
    const QStringList showTable{QStringLiteral("-n"), m_lab.clientNamespace(), QStringLiteral("route"), QStringLiteral("show"),
                                QStringLiteral("table"), table.captured(1)};
    const QByteArray routes = runTool(QStringLiteral("ip"), showTable).out;
    QVERIFY(!routes.isEmpty());

    const QStringList showMain{QStringLiteral("-n"), m_lab.clientNamespace(), QStringLiteral("route"), QStringLiteral("show"),
                               QStringLiteral("dev"), QStringLiteral("wg0")};
    const QByteArray mainRoutes = runTool(QStringLiteral("ip"), showMain).out;
    if (what == QLatin1String("many routes")) {
        QCOMPARE(mainRoutes.count('\n'), 1000);
        QByteArray removal;
        for (qsizetype i = 0; i < many.size(); i += 2)
            removal += "route del " + many[i].toLatin1() + " dev wg0\n";
        const ToolRun removed = runTool(QStringLiteral("ip"), {QStringLiteral("-n"), m_lab.clientNamespace(), QStringLiteral("-batch"),
                                                               QStringLiteral("-")},
                                        removal);
        QVERIFY2(removed.exitCode == 0, removed.err.constData());
        QCOMPARE(runTool(QStringLiteral("ip"), showMain).out.count('\n'), 500);
    } else if (what == QLatin1String("route")) {
        QCOMPARE(m_lab.ip(Side::Client, {QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("default"),
                                         QStringLiteral("table"), table.captured(1)}),
                 QString());
        QCOMPARE(runTool(QStringLiteral("ip"), showTable).out, QByteArray());
    } else {
        const QRegularExpressionMatch rule =
            QRegularExpression(QStringLiteral("^(\\d+):.*") + what, QRegularExpression::MultilineOption).match(rules);
        QVERIFY2(rule.hasMatch(), qPrintable(rules));
        QCOMPARE(m_lab.ip(Side::Client, {QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("del"),
                                         QStringLiteral("priority"), rule.captured(1)}),
                 QString());
        QVERIFY(QString::fromUtf8(policyRules(m_lab.clientNamespace(), 4)) != rules);
    }
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(policyRules(m_lab.clientNamespace(), 4)), rules, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runTool(QStringLiteral("ip"), showTable).out, routes, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runTool(QStringLiteral("ip"), showMain).out, mainRoutes, 10000);
    QVERIFY(m_lab.pingThroughTunnel());
    QTRY_VERIFY(m_daemon->log().mid(logBefore).contains(logged));
}

void TunneldRecoveryTest::deadNodeKeepsTryingQuietlyUntilStopped_data()
{
    QTest::addColumn<int>("watchSeconds");
    QTest::newRow("stop at the connecting push") << 0;
    QTest::newRow("stop after 20 s of attempts") << 20;
}

// A node that died stays dead: the daemon keeps trying with growing pauses, says "connecting" all
// along, uses next to no CPU doing so, and a stop ends it at once and cleanly.
void TunneldRecoveryTest::deadNodeKeepsTryingQuietlyUntilStopped()
{
    QFETCH(int, watchSeconds);
    connectWithTraffic();
    StageListener listener(m_daemon->socketPath());
    m_lab.killNode();
    QTRY_VERIFY2_WITH_TIMEOUT(listener.saw(kReconnecting), m_daemon->log().constData(), kRecoverTimeoutMs);

    if (watchSeconds > 0) {
        const int attemptsBefore = linesWith(QStringLiteral("recovery: R1"));
        const double cpuBefore = cpuSeconds(m_daemon->pid());
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(watchSeconds * 1000);
        const double cpu = cpuSeconds(m_daemon->pid()) - cpuBefore;
        const double share = cpu / (double(clock.elapsed()) / 1000.0);
        QVERIFY2(cpuBefore >= 0 && share < 0.01, qPrintable(QStringLiteral("the daemon used %1 % of a CPU").arg(share * 100, 0, 'f', 2)));
        QVERIFY2(linesWith(QStringLiteral("recovery: R1")) > attemptsBefore, m_daemon->log().constData());
        QCOMPARE(listener.after(kReconnecting), QStringList());
        QCOMPARE(await(m_client->currentStage()).stage, TunnelStage::Connecting);
    }

    const TunnelReply stopped = await(m_client->stop());
    QVERIFY2(stopped.ok(), qPrintable(stopped.error));
    QTRY_COMPARE(listener.last(), QStringLiteral("disconnected"));
    QCOMPARE(m_lab.leftovers(), QString());
    // Nothing of the recovery outlives the stop.
    const int stepsAtStop = linesWith(QStringLiteral("recovery: R"));
    QTest::qWait(3000);
    QCOMPARE(linesWith(QStringLiteral("recovery: R")), stepsAtStop);
    QCOMPARE(m_lab.leftovers(), QString());
}

// The node moves to another address of its own and speaks first from there, as a node that
// restarted elsewhere does: WireGuard takes the new address as the peer's (it roams), but the guard
// lets the tunnel's packets go only to the address the name had. Every send there is refused, so
// the counters stand still and read as idle; the daemon must see the roam itself.
void TunneldRecoveryTest::peerRoamedPastTheGuardIsSetBack()
{
    QVERIFY(m_lab.setHosts("192.0.2.2 node.lab.test\n"));
    connectWithTraffic(m_lab.clientConfig(QStringLiteral("node.lab.test:51820")));
    moveNodeOnTheLink();
    // The node's own traffic to us, from its new address.
    QProcess nodePing;
    nodePing.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_lab.nodeNamespace(), QStringLiteral("ping"),
                                          QStringLiteral("-q"), QStringLiteral("-i"), QStringLiteral("0.2"), QStringLiteral("10.66.0.2")});
    QVERIFY(nodePing.waitForStarted(5000));
    QTRY_VERIFY2_WITH_TIMEOUT(m_daemon->log().contains("the node answered from 192.0.2.3:51820"), m_daemon->log().constData(),
                              kRecoverTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.pingThroughTunnel(), m_daemon->log().constData(), kRecoverTimeoutMs);
    nodePing.kill();
    nodePing.waitForFinished(5000);
    QVERIFY(m_daemon->log().contains("the node's address changed to 192.0.2.3"));
    QTRY_COMPARE_WITH_TIMEOUT(await(m_client->currentStage()).stage, TunnelStage::Connected, kRecoverTimeoutMs);
}

// The daemon is killed while the node is dead and recovery is under way; it comes back, and so
// does the node. Nobody asks for anything: the kept configuration is what the new daemon has to
// go on, and the stop removes it.
void TunneldRecoveryTest::restartedDaemonBringsTheTunnelBack_data()
{
    QTest::addColumn<QString>("meanwhile");
    // The node came back at another address under its name: only its name finds it.
    QTest::newRow("node moved under its name") << "move";
    // The tunnel went with the daemon (its link and wireguard-go, as when the whole service is
    // killed): only a rebuild brings it back.
    QTest::newRow("tunnel gone with the daemon") << "gone";
}

void TunneldRecoveryTest::restartedDaemonBringsTheTunnelBack()
{
    QFETCH(QString, meanwhile);
    QVERIFY(m_lab.setHosts("192.0.2.2 node.lab.test\n"));
    connectWithTraffic(m_lab.clientConfig(QStringLiteral("node.lab.test:51820")));
    QCOMPARE(keptConfigProblem(), QString());
    {
        StageListener listener(m_daemon->socketPath());
        m_lab.killNode();
        QTRY_VERIFY2_WITH_TIMEOUT(listener.saw(kReconnecting), m_daemon->log().constData(), kRecoverTimeoutMs);
    }
    restartDaemon([&] {
        if (meanwhile == QLatin1String("move")) {
            moveNodeOnTheLink();
        } else {
            m_lab.ip(Side::Client, {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("wg0")});
        }
    });
    QCOMPARE(m_lab.startNode(), QString());
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.pingThroughTunnel(), m_daemon->log().constData(), 2 * kRecoverTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(await(m_client->currentStage()).stage, TunnelStage::Connected, kRecoverTimeoutMs);
    const QByteArray log = m_daemon->log();
    QVERIFY(log.contains("the configuration of tunnel wg0 was kept"));
    QVERIFY(log.contains(meanwhile == QLatin1String("move") ? "the node's address changed to 192.0.2.3" : "rebuilding tunnel wg0"));
    QVERIFY2(!log.contains(privateKey().toLatin1()), "the private key was logged");
    QCOMPARE(keptConfigProblem(), QString());

    QVERIFY(await(m_client->stop()).ok());
    QVERIFY(!QFile::exists(keptConfigPath()));
    QCOMPARE(m_lab.leftovers(), QString());
}

// A kept configuration the new daemon cannot trust is as good as none: it keeps blocking for the
// user who wants to be connected (as before there was one), brings nothing up by itself, and
// the app's next start goes as usual.
void TunneldRecoveryTest::unusableKeptConfigurationOnlyWaits_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("warned");
    QTest::newRow("missing") << "remove" << false;
    QTest::newRow("cut short") << "cut" << true;
    QTest::newRow("readable by others") << "share" << true;
}

void TunneldRecoveryTest::unusableKeptConfigurationOnlyWaits()
{
    QFETCH(QString, damage);
    QFETCH(bool, warned);
    connectWithTraffic();
    const int warningsBefore = linesWith(QStringLiteral("is only watched until the next start"));
    const int rebuildsBefore = linesWith(QStringLiteral("rebuilding tunnel"));
    restartDaemon([&] {
        const QString path = keptConfigPath();
        if (damage == QLatin1String("remove"))
            QFile::remove(path);
        else if (damage == QLatin1String("cut"))
            QFile::resize(path, QFileInfo(path).size() / 2);
        else
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        m_lab.ip(Side::Client, {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("wg0")});
    });
    QTRY_VERIFY_WITH_TIMEOUT(m_daemon->log().contains("traffic stays guarded"), kConnectTimeoutMs);
    QTest::qWait(5000);
    QCOMPARE(await(m_client->currentStage()).stage, TunnelStage::Connecting);
    QCOMPARE(linesWith(QStringLiteral("rebuilding tunnel")), rebuildsBefore);
    QCOMPARE(linesWith(QStringLiteral("is only watched until the next start")) - warningsBefore, warned ? 1 : 0);
    QVERIFY(!QFile::exists(keptConfigPath()));
    QVERIFY(!m_lab.pingThroughTunnel());

    connectWithTraffic();
    QCOMPARE(keptConfigProblem(), QString());
}

// A start that fails (here the node's name does not resolve yet) leaves a user who has the kill
// switch on blocked, not in the clear, and is tried again by itself until the tunnel comes up; with
// the kill switch off nothing blocks and nothing is tried.
void TunneldRecoveryTest::failedStartUnderTheKillSwitchKeepsBlocking_data()
{
    QTest::addColumn<QString>("killSwitch");
    QTest::newRow("kill switch on") << "auto";
    QTest::newRow("kill switch off") << "off";
}

void TunneldRecoveryTest::failedStartUnderTheKillSwitchKeepsBlocking()
{
    QFETCH(QString, killSwitch);
    const bool blocks = killSwitch == QLatin1String("auto");
    QVERIFY(m_lab.setHosts({}));
    const TunnelReply started = await(m_client->start(QStringLiteral("node.test"), m_lab.clientConfig(QStringLiteral("node.lab.test:51820")),
                                                      QStringLiteral("provider.test"), TunnelGuard{killSwitch, false}));
    QVERIFY2(started.error.contains(QStringLiteral("does not resolve")), qPrintable(started.error));
    QCOMPARE(await(m_client->currentStage()).stage, blocks ? TunnelStage::Connecting : TunnelStage::Disconnected);
    QCOMPARE(m_lab.ping(kNodeAddress), !blocks);
    QCOMPARE(QFile::exists(keptConfigPath()), blocks);

    QVERIFY(m_lab.setHosts("192.0.2.2 node.lab.test\n"));
    if (!blocks) {
        QTest::qWait(5000);
        QCOMPARE(await(m_client->currentStage()).stage, TunnelStage::Disconnected);
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.pingThroughTunnel(), m_daemon->log().constData(), kRecoverTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(await(m_client->currentStage()).stage, TunnelStage::Connected, kRecoverTimeoutMs);
    QVERIFY(await(m_client->stop()).ok());
    QVERIFY(m_lab.ping(kNodeAddress));
}

QTEST_GUILESS_MAIN(TunneldRecoveryTest)
#include "tst_tunneld_recovery.moc"
