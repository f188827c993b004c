// Routes added in batches and read back in one dump, on a veth link of a network namespace this
// program makes for itself: thousands at once, both families, the main table and one of ours,
// and routes that the kernel refuses in the middle of a batch.
#include "system/tunnel_routes.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

using namespace lumivane::tunneld;

namespace {

bool g_isolated = false; // set by main() once this process has a network namespace of its own

constexpr quint32 kOurTable = 0x4c560001;

QString ip(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    process.waitForFinished(30000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("ip %1: %2").arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return {};
}

// `count` distinct prefixes of the family: /24s of 10/8, or /64s of fd00::/8.
QList<Prefix> prefixes(int count, bool v6, int offset = 0)
{
    QList<Prefix> list;
    for (int i = offset; i < offset + count; ++i) {
        const QString text = v6 ? QStringLiteral("fd%1:%2::/64").arg(i / 65536, 2, 16, QLatin1Char('0')).arg(i % 65536, 0, 16)
                                : QStringLiteral("10.%1.%2.0/24").arg(i / 256).arg(i % 256);
        list << *parsePrefix(text);
    }
    return list;
}

QSet<Prefix> setOf(const QList<Prefix> &list)
{
    return QSet<Prefix>(list.cbegin(), list.cend());
}

} // namespace

class TunnelRoutesTest : public QObject
{
    Q_OBJECT
    int m_index = 0;

private slots:
    void initTestCase()
    {
        if (!g_isolated)
            QSKIP("needs root, for a network namespace of its own");
        // No IPv6 link-local address: the link's only routes are the ones a test adds.
        for (const QStringList &step : {QStringList{QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("lvr0"),
                                                    QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                                                    QStringLiteral("name"), QStringLiteral("lvr1")},
                                        QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lvr0"),
                                                    QStringLiteral("addrgenmode"), QStringLiteral("none")},
                                        QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lvr1"), QStringLiteral("up")},
                                        QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lvr0"), QStringLiteral("up")}}) {
            const QString error = ip(step);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        m_index = int(if_nametoindex("lvr0"));
        QVERIFY(m_index > 0);
    }

    void init()
    {
        if (!g_isolated)
            return;
        for (const QString &family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
            for (const QString &table : {QStringLiteral("main"), QString::number(kOurTable)})
                ip({family, QStringLiteral("route"), QStringLiteral("flush"), QStringLiteral("dev"), QStringLiteral("lvr0"),
                    QStringLiteral("table"), table});
        }
        QCOMPARE(routesThrough(m_index, kMainTable), QSet<Prefix>());
    }

    void batches_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("v6");
        QTest::addColumn<quint32>("table");

        QTest::newRow("one") << 1 << false << kMainTable;
        QTest::newRow("a write and a bit more") << 300 << false << kMainTable;
        QTest::newRow("5000 of the main table") << 5000 << false << kMainTable;
        QTest::newRow("3000 IPv6") << 3000 << true << kMainTable;
        QTest::newRow("600 in a table of ours") << 600 << false << kOurTable;
    }

    void batches()
    {
        QFETCH(int, count);
        QFETCH(bool, v6);
        QFETCH(quint32, table);
        const QList<Prefix> wanted = prefixes(count, v6);
        QCOMPARE(addRoutes(m_index, wanted, table), QString());
        QCOMPARE(routesThrough(m_index, table), setOf(wanted));
        // Read by table: the routes of the other table are not among them.
        QCOMPARE(routesThrough(m_index, table == kMainTable ? kOurTable : kMainTable), QSet<Prefix>());
        // The default route too, as a table of ours holds it.
        const Prefix everything{QHostAddress(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4), 0};
        QCOMPARE(addRoute(m_index, everything, kOurTable), QString());
        QVERIFY(routesThrough(m_index, kOurTable).contains(everything));
    }

    // The kernel refuses two routes of a batch (they are there already): the rest are all added,
    // and the first refused one is named.
    void refusalsInTheMiddle()
    {
        const QList<Prefix> wanted = prefixes(700, false);
        QCOMPARE(addRoute(m_index, wanted[10], kMainTable), QString());
        QCOMPARE(addRoute(m_index, wanted[400], kMainTable), QString());
        const QString error = addRoutes(m_index, wanted, kMainTable);
        QVERIFY2(error.startsWith(wanted[10].text() + QStringLiteral(": File exists")), qPrintable(error));
        QVERIFY2(error.endsWith(QStringLiteral("(and 1 more)")), qPrintable(error));
        QCOMPARE(routesThrough(m_index, kMainTable), setOf(wanted));
    }

    // Aside from the loop, as the daemon calls them.
    void aside()
    {
        const QList<Prefix> wanted = prefixes(2000, false, 3000);
        QCOMPARE(QCoro::waitFor(addRoutesAside(m_index, wanted, kMainTable)), QString());
        QCOMPARE(QCoro::waitFor(routesThroughAside(m_index, kMainTable)), setOf(wanted));
        const QString gone = QCoro::waitFor(addRoutesAside(m_index + 1000, {wanted.first()}, kMainTable));
        QVERIFY2(gone.startsWith(wanted.first().text() + QStringLiteral(": ")), qPrintable(gone));
    }
};

int main(int argc, char *argv[])
{
    // Before Qt starts any thread: the namespace is this thread's, and so every later one's.
    g_isolated = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    QCoreApplication app(argc, argv);
    TunnelRoutesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tunnel_routes.moc"
