#include "recovery/endpoint_route.h"
#include "recovery/network_watch.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

using namespace lumivane::tunneld;
using Change = NetworkWatch::Change;
using Changes = NetworkWatch::Changes;

Q_DECLARE_METATYPE(Changes)

// Real announcements from the kernel: a network namespace of this run's own with a veth pair
// (wa, wb), addresses, a route and policy rules of both families; the watch subscribes from
// inside it while the test changes it from outside with ip.
class NetworkWatchTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase() { cleanup(); }

    void tellsOfChanges_data();
    void tellsOfChanges();
    void gathersABurstIntoOne();
    void stoppedHoldsNothing();
    void tellsOfLostAnnouncements();
    void findsTheRouteToAnEndpoint_data();
    void findsTheRouteToAnEndpoint();

private:
    bool ip(const QStringList &arguments, const QByteArray &batch = {});
    // Runs lines of ip commands in the namespace; "-6 " lines on their own (a batch takes no options).
    bool inside(const QByteArray &lines);
    // Runs `job` in the namespace (a watch started there keeps its socket there).
    bool inNamespace(const std::function<void()> &job);
    QString startInside(NetworkWatch &watch);
    // Waits until what `spy` saw, taken together, holds `expected`.
    static bool sawAll(QSignalSpy &spy, Changes expected);

    QString m_ns;
};

void NetworkWatchTest::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("needs root for a network namespace");
    m_ns = QStringLiteral("lvwatch-%1").arg(QCoreApplication::applicationPid());
}

bool NetworkWatchTest::ip(const QStringList &arguments, const QByteArray &batch)
{
    QProcess p;
    p.start(QStringLiteral("ip"), arguments);
    if (!batch.isEmpty()) {
        p.write(batch);
        p.closeWriteChannel();
    }
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning().noquote() << "ip" << arguments.join(' ') << "failed:" << p.readAllStandardError();
        return false;
    }
    return true;
}

bool NetworkWatchTest::inside(const QByteArray &lines)
{
    QByteArray batch;
    for (const QByteArray &line : lines.split('\n')) {
        if (line.startsWith("-6 ")) {
            if (!batch.isEmpty() && !ip({"-n", m_ns, "-batch", "-"}, std::exchange(batch, {})))
                return false;
            if (!ip(QStringList{"-n", m_ns} + QString::fromUtf8(line).split(' ')))
                return false;
        } else if (!line.isEmpty()) {
            batch += line + '\n';
        }
    }
    return batch.isEmpty() || ip({"-n", m_ns, "-batch", "-"}, batch);
}

void NetworkWatchTest::init()
{
    if (QFile::exists("/run/netns/" + m_ns)) // left by a test whose set-up failed
        ip({"netns", "delete", m_ns});
    QVERIFY(ip({"netns", "add", m_ns}));
    // No IPv6 link-local addresses: their duplicate detection would announce itself a second
    // later, in the middle of a test.
    QVERIFY(inside("link add wa type veth peer name wb\n"
                   "link set wa addrgenmode none\n"
                   "link set wb addrgenmode none\n"
                   "link set wa up\n"
                   "link set wb up\n"
                   "addr add 192.0.2.1/24 dev wa\n"
                   "addr add 2001:db8::1/64 dev wa nodad\n"
                   "route add 198.51.100.0/24 via 192.0.2.2\n"
                   "rule add priority 100 from 192.0.2.9 table 100\n"
                   "-6 rule add priority 100 from 2001:db8::9 table 100\n"));
    // The kernel tells of a link's carrier a moment after it is set up: let that pass first.
    QTRY_VERIFY([&] {
        QProcess p;
        p.start("ip", {"-n", m_ns, "-o", "link", "show", "wa"});
        p.waitForFinished();
        return p.readAllStandardOutput().contains("state UP");
    }());
}

void NetworkWatchTest::cleanup()
{
    if (QFile::exists("/run/netns/" + m_ns))
        ip({"netns", "delete", m_ns});
}

bool NetworkWatchTest::inNamespace(const std::function<void()> &job)
{
    const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(QFile::encodeName("/run/netns/" + m_ns).constData(), O_RDONLY | O_CLOEXEC);
    const bool entered = here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (entered) {
        job();
        if (setns(here, CLONE_NEWNET) != 0)
            qFatal("cannot leave the test namespace");
    }
    if (here >= 0)
        close(here);
    if (there >= 0)
        close(there);
    return entered;
}

QString NetworkWatchTest::startInside(NetworkWatch &watch)
{
    QString error = QStringLiteral("cannot enter %1").arg(m_ns);
    inNamespace([&] { error = watch.start(); });
    return error;
}

bool NetworkWatchTest::sawAll(QSignalSpy &spy, Changes expected)
{
    for (int round = 0; round < 20; ++round) {
        Changes seen;
        for (const QList<QVariant> &args : spy)
            seen |= args.at(0).value<Changes>();
        if ((seen & expected) == expected)
            return true;
        spy.wait(500);
    }
    return false;
}

void NetworkWatchTest::tellsOfChanges_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<Changes>("told");
    QTest::newRow("a link goes down") << QByteArray("link set wa down") << Changes(Change::Link | Change::Route);
    QTest::newRow("a link comes back up") << QByteArray("link set wa down\nlink set wa up") << Changes(Change::Link);
    QTest::newRow("a link is deleted") << QByteArray("link del wb") << Changes(Change::Link | Change::Address);
    QTest::newRow("an address is added") << QByteArray("addr add 192.0.2.7/24 dev wa") << Changes(Change::Address);
    QTest::newRow("an IPv6 address goes") << QByteArray("addr del 2001:db8::1/64 dev wa") << Changes(Change::Address);
    QTest::newRow("a route is deleted") << QByteArray("route del 198.51.100.0/24") << Changes(Change::Route);
    QTest::newRow("an IPv6 route is added") << QByteArray("route add 2001:db8:1::/48 dev wa") << Changes(Change::Route);
    QTest::newRow("a policy rule is deleted") << QByteArray("rule del priority 100") << Changes(Change::Rule);
    QTest::newRow("an IPv6 policy rule is deleted") << QByteArray("-6 rule del priority 100") << Changes(Change::Rule);
}

void NetworkWatchTest::tellsOfChanges()
{
    QFETCH(QByteArray, change);
    QFETCH(Changes, told);
    NetworkWatch watch;
    QSignalSpy spy(&watch, &NetworkWatch::changed);
    QCOMPARE(startInside(watch), QString());
    QVERIFY(watch.isRunning());
    QVERIFY(inside(change));
    QVERIFY(sawAll(spy, told));
}

void NetworkWatchTest::gathersABurstIntoOne()
{
    NetworkWatch watch;
    QSignalSpy spy(&watch, &NetworkWatch::changed);
    QCOMPARE(startInside(watch), QString());
    QVERIFY(ip({"-n", m_ns, "-batch", "-"}, "addr add 192.0.2.20/24 dev wa\n"
                                            "addr add 192.0.2.21/24 dev wa\n"
                                            "route add 203.0.113.0/24 via 192.0.2.2\n"
                                            "rule del priority 100\n"));
    QVERIFY(spy.wait());
    QCOMPARE(spy.at(0).at(0).value<Changes>(), Changes(Change::Address | Change::Route | Change::Rule));
    // The next change comes out on its own: nothing of the burst was left behind.
    QVERIFY(ip({"-n", m_ns, "addr", "add", "192.0.2.30/24", "dev", "wa"}));
    QVERIFY(spy.wait());
    QCOMPARE(spy.count(), 2);
    // (an IPv4 address brings its local routes along)
    QCOMPARE(spy.at(1).at(0).value<Changes>(), Changes(Change::Address | Change::Route));
}

void NetworkWatchTest::stoppedHoldsNothing()
{
    NetworkWatch watch, marker;
    QSignalSpy told(&watch, &NetworkWatch::changed);
    QSignalSpy markerTold(&marker, &NetworkWatch::changed);
    QCOMPARE(startInside(watch), QString());
    QCOMPARE(startInside(marker), QString());
    // A change waiting to be told when the watch stops is dropped with it.
    QVERIFY(ip({"-n", m_ns, "addr", "add", "192.0.2.40/24", "dev", "wa"}));
    QVERIFY(markerTold.wait());
    watch.stop();
    QVERIFY(!watch.isRunning());
    QVERIFY(ip({"-n", m_ns, "link", "set", "wa", "down"}));
    QVERIFY(sawAll(markerTold, Change::Link));
    QCOMPARE(told.count(), 1);
}

void NetworkWatchTest::tellsOfLostAnnouncements()
{
    NetworkWatch watch;
    watch.setReceiveBuffer(1024); // the kernel's floor: a few messages
    QSignalSpy spy(&watch, &NetworkWatch::changed);
    QCOMPARE(startInside(watch), QString());
    // Block the loop so that nothing is read while the kernel announces a few hundred changes.
    QProcess batch;
    batch.start("ip", {"-n", m_ns, "-batch", "-"});
    QVERIFY(batch.waitForStarted());
    for (int i = 1; i <= 200; ++i)
        batch.write(QStringLiteral("addr add 10.9.%1.%2/32 dev wa\n").arg(i / 250).arg(i % 250 + 1).toUtf8());
    batch.closeWriteChannel();
    QVERIFY(batch.waitForFinished(10000));
    QCOMPARE(batch.exitCode(), 0);
    QVERIFY(sawAll(spy, Change::Lost));
    // and it goes on watching
    spy.clear();
    QVERIFY(ip({"-n", m_ns, "link", "set", "wa", "down"}));
    QVERIFY(sawAll(spy, Change::Link));
}

void NetworkWatchTest::findsTheRouteToAnEndpoint_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("mark");
    QTest::addColumn<QString>("route"); // "<link> via <gateway> from <source>", or "none"
    QTest::newRow("on the link") << QByteArray() << "192.0.2.5" << 0 << "wa via  from 192.0.2.1";
    QTest::newRow("through a gateway") << QByteArray() << "198.51.100.7" << 0 << "wa via 192.0.2.2 from 192.0.2.1";
    QTest::newRow("nowhere to go") << QByteArray() << "203.0.113.9" << 0 << "none";
    QTest::newRow("its link is down") << QByteArray("link set wa down") << "198.51.100.7" << 0 << "none";
    QTest::newRow("an unreachable route") << QByteArray("route add unreachable 198.51.100.7/32") << "198.51.100.7" << 0 << "none";
    // A tunnel's policy: what is not marked goes into the tunnel (here wb), the device's own
    // marked packets go the ordinary way.
    const QByteArray tunnelPolicy = "route add default dev wb table 200\n-6 rule add not fwmark 0x51 table 200 priority 50\n"
                                    "rule add not fwmark 0x51 table 200 priority 50";
    QTest::newRow("marked: the path outside the tunnel")
        << tunnelPolicy << "198.51.100.7" << 0x51 << "wa via 192.0.2.2 from 192.0.2.1";
    QTest::newRow("unmarked: into the tunnel") << tunnelPolicy << "198.51.100.7" << 0 << "wb via  from 192.0.2.1";
    QTest::newRow("IPv6 through a gateway") << QByteArray("-6 route add 2001:db8:1::/48 via 2001:db8::2") << "2001:db8:1::5"
                                            << 0x51 << "wa via 2001:db8::2 from 2001:db8::1";
    QTest::newRow("roaming: a new source address")
        << QByteArray("addr del 192.0.2.1/24 dev wa\naddr add 192.0.2.50/24 dev wa\nroute add 198.51.100.0/24 via 192.0.2.2")
        << "198.51.100.7" << 0 << "wa via 192.0.2.2 from 192.0.2.50";
}

void NetworkWatchTest::findsTheRouteToAnEndpoint()
{
    QFETCH(QByteArray, change);
    QFETCH(QString, endpoint);
    QFETCH(int, mark);
    QFETCH(QString, route);
    if (!change.isEmpty())
        QVERIFY(inside(change));
    QString got;
    QVERIFY(inNamespace([&] {
        QString error;
        const std::optional<EndpointRoute> found = routeToEndpoint(QHostAddress(endpoint), quint32(mark), &error);
        if (!found) {
            got = QStringLiteral("none");
            if (error.isEmpty())
                got = QStringLiteral("none, and no reason given");
            return;
        }
        char name[IF_NAMESIZE] = {};
        got = QStringLiteral("%1 via %2 from %3")
                  .arg(QString::fromLatin1(if_indextoname(unsigned(found->outputInterface), name)), found->gateway.toString(),
                       found->source.toString());
    }));
    QCOMPARE(got, route);
}

QTEST_GUILESS_MAIN(NetworkWatchTest)
#include "tst_network_watch.moc"
