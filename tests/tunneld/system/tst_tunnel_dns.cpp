// The tunnel's DNS where each kind of machine keeps it: a resolv.conf replaced and put back
// exactly (also by a daemon that did not write it), and resolved and NetworkManager as stand-ins
// on a private system bus tell what the daemon asked of them, across their restarts.
#include "lab_common.h"
#include "system/resolv_conf_file.h"
#include "system/tunnel_dns.h"
#include "open_bus_config.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumivane::tunneld;

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// What is at a path, for comparing before and after: a file's bytes and mode, a link's target.
QString shape(const QString &path)
{
    struct stat info
    {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("absent");
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("link to ") + QFile::symLinkTarget(path);
    return QStringLiteral("file %1 ").arg(info.st_mode & 07777, 0, 8) + QString::fromLatin1(readFile(path).toHex());
}

// The stand-ins' process: each line it prints is one call it was sent.
class StandIn
{
public:
    bool start(const QStringList &arguments)
    {
        m_process.start(QStringLiteral(DNS_STANDIN_BINARY), arguments);
        return m_process.waitForStarted() && m_process.waitForReadyRead(5000) && m_process.readLine().trimmed() == "ready";
    }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished();
        m_lines.clear();
    }
    QStringList lines()
    {
        while (m_process.canReadLine())
            m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        m_process.waitForReadyRead(50);
        while (m_process.canReadLine())
            m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        return m_lines;
    }
    void clear()
    {
        lines();
        m_lines.clear();
    }
    ~StandIn() { kill(); }

private:
    QProcess m_process;
    QStringList m_lines;
};

const QStringList kResolvedCalls{
    QStringLiteral("SetLinkDNS 7 [(2, 10.66.0.1), (10, fd00::53)]"),
    QStringLiteral("SetLinkDomains 7 [(., true), (corp.example, false)]"),
    QStringLiteral("SetLinkDefaultRoute 7 true"),
    QStringLiteral("SetLinkDNSOverTLS 7 no"),
    QStringLiteral("SetLinkLLMNR 7 no"),
    QStringLiteral("SetLinkMulticastDNS 7 no"),
};

} // namespace

class TunnelDnsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_busDir.isValid());
        bool started = false;
        const QString address = startOpenBus(m_bus, m_busDir.path(), &started);
        if (!started)
            QSKIP("dbus-daemon is not installed (scripts/setup-deps installs it)");
        QVERIFY(!address.isEmpty());
        // Before anything here looks for the system bus; the stand-ins inherit it.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    }

    void cleanupTestCase()
    {
        m_bus.terminate();
        m_bus.waitForFinished();
    }

    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }

    // Whatever /etc/resolv.conf was comes back as it was, from the object that replaced it or
    // from one that only finds the copy (a daemon started after a kill or a power cut).
    void fileIsPutBackExactly_data()
    {
        QTest::addColumn<QString>("was");
        QTest::addColumn<bool>("crashed");
        for (const bool crashed : {false, true}) {
            const char *how = crashed ? ", by the next daemon" : "";
            QTest::addRow("a plain file of odd bytes and mode%s", how) << "file" << crashed;
            QTest::addRow("a link%s", how) << "link" << crashed;
            QTest::addRow("no file%s", how) << "absent" << crashed;
        }
    }

    void fileIsPutBackExactly()
    {
        QFETCH(QString, was);
        QFETCH(bool, crashed);
        const QString path = m_dir->filePath(QStringLiteral("resolv.conf"));
        if (was == u"file") {
            QVERIFY(writeFile(path, QByteArray("# mine\r\nnameserver 10.9.9.9\noptions edns0\n\0tail", 48)));
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        } else if (was == u"link") {
            QVERIFY(QFile::link(QStringLiteral("../run/systemd/resolve/stub-resolv.conf"), path));
        }
        const QString before = shape(path);
        const QString kept = m_dir->filePath(QStringLiteral("kept"));

        auto replacing = std::make_unique<ResolvConfFile>(path, kept);
        QCOMPARE(replacing->apply("nameserver 10.66.0.1\n"), QString());
        QCOMPARE(readFile(path), QByteArray("nameserver 10.66.0.1\n"));
        QVERIFY(replacing->isOurs());
        // The copy is root's alone and survives the object.
        QCOMPARE(QFileInfo(kept).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
        QCOMPARE(replacing->apply("nameserver 10.66.0.2\n"), QString()); // a second start keeps the first copy
        if (crashed)
            replacing = std::make_unique<ResolvConfFile>(path, kept);
        QCOMPARE(replacing->restore(), QString());
        QCOMPARE(shape(path), before);
        QVERIFY(!replacing->hasKept());
        QCOMPARE(replacing->restore(), QString()); // nothing kept, nothing done
        QCOMPARE(shape(path), before);
    }

    // A file someone else wrote while ours was in place (a DHCP renewal) is theirs: written over
    // while the tunnel is up, it is the one that comes back; left alone when it comes last.
    void someoneElsesWriteWins()
    {
        const QString path = m_dir->filePath(QStringLiteral("resolv.conf"));
        QVERIFY(writeFile(path, "nameserver 10.9.9.9\n"));
        ResolvConfFile file(path, m_dir->filePath(QStringLiteral("kept")));
        QCOMPARE(file.apply("nameserver 10.66.0.1\n"), QString());
        QVERIFY(writeFile(path, "nameserver 10.9.9.8\n"));
        QVERIFY(!file.isOurs());
        QCOMPARE(file.apply("nameserver 10.66.0.1\n"), QString());
        QCOMPARE(readFile(path), QByteArray("nameserver 10.66.0.1\n"));
        QCOMPARE(file.restore(), QString());
        QCOMPARE(readFile(path), QByteArray("nameserver 10.9.9.8\n"));

        QCOMPARE(file.apply("nameserver 10.66.0.1\n"), QString());
        QVERIFY(writeFile(path, "nameserver 10.9.9.7\n"));
        QCOMPARE(file.restore(), QString());
        QCOMPARE(readFile(path), QByteArray("nameserver 10.9.9.7\n"));
        QVERIFY(!file.hasKept());
    }

    // resolved gets the link's servers, "~.", the default route and no DoT, LLMNR or mDNS; again
    // when it restarts; a revert at the end. Where the file is someone else's, resolved still gets
    // them (nss-resolve asks it, skipping the file), and the file is ours until the revert.
    void resolvedGetsTheLinkAndGetsItAgainAfterARestart_data()
    {
        QTest::addColumn<bool>("stub");
        QTest::addColumn<QString>("manager");
        QTest::newRow("resolved's stub") << true << "systemd-resolved";
        QTest::newRow("resolved beside a file of someone else's") << false << "resolv.conf";
    }

    void resolvedGetsTheLinkAndGetsItAgainAfterARestart()
    {
        QFETCH(bool, stub);
        QFETCH(QString, manager);
        const QString path = m_dir->filePath(QStringLiteral("resolv.conf"));
        QVERIFY(stub ? QFile::link(QStringLiteral("/run/systemd/resolve/stub-resolv.conf"), path)
                     : writeFile(path, "nameserver 10.9.9.9\n"));
        const QString before = shape(path);
        StandIn resolved;
        QVERIFY(resolved.start({QStringLiteral("--resolved")}));
        TunnelDns dns(m_dir->filePath(QStringLiteral("kept")), path);
        const DnsRequest request{QStringLiteral("wg0"), 7, {"10.66.0.1", "fd00::53", "corp.example"}, true};
        const AppliedDns applied = dns.plan(request);
        QCOMPARE(applied.manager, manager);
        QCOMPARE(await(dns.apply(request, applied)), QString());
        QTRY_VERIFY2(resolved.lines() == kResolvedCalls, qPrintable(resolved.lines().join(u'\n')));
        QCOMPARE(dns.activeManager(), manager);
        if (stub)
            QCOMPARE(shape(path), before); // never touched
        else
            QVERIFY(readFile(path).contains("\nnameserver 10.66.0.1\n"));

        resolved.kill();
        QVERIFY(resolved.start({QStringLiteral("--resolved")}));
        QTRY_COMPARE_WITH_TIMEOUT(resolved.lines(), kResolvedCalls, 5000);

        resolved.clear();
        QCOMPARE(await(dns.revert(applied, 7, true, false)), QString());
        QTRY_COMPARE(resolved.lines(), QStringList{QStringLiteral("RevertLink 7")});
        QCOMPARE(dns.activeManager(), QString());
        QCOMPARE(shape(path), before);
        // A link that is gone took its settings along: nothing to ask.
        resolved.clear();
        QCOMPARE(await(dns.revert(applied, 7, false, false)), QString());
        QTest::qWait(200);
        QCOMPARE(resolved.lines(), QStringList());
    }

    // NetworkManager writing resolv.conf itself: the link is taken out of its hands, the file is
    // ours while the tunnel is up (written again after NetworkManager rewrote it), and at the end
    // its newest file comes back and it is asked to write its own again.
    void networkManagerLeavesTheLinkAndGetsItsFileBack()
    {
        const QString path = m_dir->filePath(QStringLiteral("resolv.conf"));
        QVERIFY(writeFile(path, "# Generated by NetworkManager\nnameserver 10.9.9.9\n"));
        StandIn networkManager;
        QVERIFY(networkManager.start({QStringLiteral("--network-manager"), QStringLiteral("default,symlink"), QStringLiteral("--managed")}));
        TunnelDns dns(m_dir->filePath(QStringLiteral("kept")), path);
        const DnsRequest request{QStringLiteral("wg0"), 7, {"10.66.0.1"}, true};
        const AppliedDns applied = dns.plan(request);
        QCOMPARE(applied.manager, QStringLiteral("NetworkManager"));
        networkManager.clear();
        QCOMPARE(await(dns.apply(request, applied)), QString());
        QTRY_VERIFY(networkManager.lines().contains(QStringLiteral("Set org.freedesktop.NetworkManager.Device Managed false")));
        QVERIFY(networkManager.lines().contains(QStringLiteral("GetDeviceByIpIface wg0")));
        QVERIFY(readFile(path).contains("\nnameserver 10.66.0.1\n"));

        // A DHCP renewal: NetworkManager writes its file anew, with another server.
        QVERIFY(writeFile(path, "# Generated by NetworkManager\nnameserver 10.9.9.8\n"));
        QTRY_VERIFY_WITH_TIMEOUT(readFile(path).contains("\nnameserver 10.66.0.1\n"), 5000);

        networkManager.clear();
        QCOMPARE(await(dns.revert(applied, 7, true, false)), QString());
        QCOMPARE(readFile(path), QByteArray("# Generated by NetworkManager\nnameserver 10.9.9.8\n"));
        QTRY_VERIFY(networkManager.lines().contains(QStringLiteral("Reload 2")));
    }

private:
    QTemporaryDir m_busDir;
    QProcess m_bus;
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TunnelDnsTest)
#include "tst_tunnel_dns.moc"
