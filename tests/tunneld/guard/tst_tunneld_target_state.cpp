// The kept target: what a restarted daemon reads back, and what it refuses to trust.
#include "guard/target_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace lumivane::tunneld;

namespace {

// The values sit at the edges of what a target can hold: a mark with all 32 bits set, port 1, a
// plus sign in the interface name and one endpoint of each address family. A mark squeezed into a
// signed 32-bit number would come back changed.
Target connectedTarget()
{
    Target target;
    target.connected = true;
    target.guard.interfaceName = QStringLiteral("wg+0");
    target.guard.fwmark = 0xffffffff;
    target.guard.endpoints = {{QHostAddress(QStringLiteral("192.0.2.1")), 51820},
                              {QHostAddress(QStringLiteral("2001:db8::1")), 1}};
    target.guard.settings = {GuardSettings::Off, true};
    target.guard.routesAllIPv4 = true;
    target.guard.routesAllIPv6 = true;
    return target;
}

// A file as write() makes it for a connected IPv4 full tunnel.
protocol::Json validJson()
{
    protocol::Json json = protocol::Json::object();
    json["target"] = "connected";
    json["killSwitch"] = "auto";
    json["allowLan"] = false;
    json["interface"] = "wg0";
    json["fwmark"] = 1;
    json["endpoints"] = protocol::Json::array({"192.0.2.1:51820"});
    json["routesAllIPv4"] = true;
    json["routesAllIPv6"] = false;
    return json;
}

QByteArray valid()
{
    return QByteArray::fromStdString(validJson().dump());
}

// The valid file with one member's value replaced (given as JSON text), or removed when empty.
QByteArray validWith(const char *member, const char *value)
{
    protocol::Json json = validJson();
    // An empty value means removal. Anything else is parsed as JSON, so a text needs quotes of its
    // own: "\"up\"" sets the string up, while "-1" sets a number.
    if (*value)
        json[member] = protocol::Json::parse(value);
    else
        json.erase(member);
    return QByteArray::fromStdString(json.dump());
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
// plain private file gives 0600. A failed stat gives -1, which equals no mode.
int modeOf(const QString &path)
{
    // The keyword has to stay: the function stat hides the type of the same name.
    struct stat info
    {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

class TargetStateTest : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << true;
        QTest::newRow("disconnected") << false;
    }

    void roundTrip()
    {
        QFETCH(bool, connected);
        QTemporaryDir dir;
        const TargetState state(dir.path());
        QCOMPARE(state.read().status, TargetState::Status::Absent);

        Target target = connectedTarget();
        // The guard stays filled in on the disconnected row too, so the comparison at the end also
        // demands that its settings are kept without a connection.
        target.connected = connected;
        // Even with a careless umask and an older file open to everyone.
        const mode_t previous = umask(0);
        QFile old(state.path());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("{}");
        old.close();
        // An existing file keeps its mode when it is merely opened and rewritten, so 0600
        // afterwards shows that write() sets the mode itself or puts a new file in place.
        QVERIFY(chmod(QFile::encodeName(state.path()).constData(), 0666) == 0);
        const QString error = state.write(target);
        // The umask belongs to the whole process, so it is put back before the result is compared:
        // a failing QCOMPARE returns at once.
        umask(previous);
        QCOMPARE(error, QString());
        QCOMPARE(modeOf(state.path()), 0600);
        // Hidden files are listed too, so a temporary file left behind by write() would fail here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QString::fromLatin1(TargetState::kFileName)});

        // A new object on the same folder, as after a restart: what it returns can only come from
        // the disk.
        const TargetState::ReadResult read = TargetState(dir.path()).read();
        QCOMPARE(read.error, QString());
        QCOMPARE(read.status, TargetState::Status::Read);
        QVERIFY(read.target == target);

        QCOMPARE(state.remove(), QString());
        QCOMPARE(state.read().status, TargetState::Status::Absent);
        QCOMPARE(state.remove(), QString()); // nothing there is no failure
    }

    void damaged_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");

        QTest::newRow("valid, as a control") << valid() << QString();
        QTest::newRow("cut short") << valid().left(40) << QStringLiteral("not valid JSON");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("not valid JSON");
        QTest::newRow("a list") << QByteArray("[]") << QStringLiteral("not a JSON object");
        QTest::newRow("unknown target") << validWith("target", "\"up\"") << QStringLiteral("\"target\" must be");
        QTest::newRow("no kill switch") << validWith("killSwitch", "") << QStringLiteral("\"killSwitch\" must be");
        QTest::newRow("LAN as a text") << validWith("allowLan", "\"no\"") << QStringLiteral("must be true or false");
        QTest::newRow("negative mark") << validWith("fwmark", "-1") << QStringLiteral("\"fwmark\" must be");
        // This is 2^32, one more than the largest mark, 4294967295, which roundTrip() expects to
        // survive.
        QTest::newRow("mark too large") << validWith("fwmark", "4294967296") << QStringLiteral("\"fwmark\" must be");
        QTest::newRow("mark 0 while connected") << validWith("fwmark", "0") << QStringLiteral("mark must not be 0");
        QTest::newRow("host name endpoint") << validWith("endpoints", "[\"node.example:51820\"]")
                                            << QStringLiteral("address:port");
        // After both levels of escaping the name reads wg0" accept, with a quote in its middle.
        QTest::newRow("interface that would break out of its quotes")
            << validWith("interface", "\"wg0\\\" accept\"") << QStringLiteral("interface name");
        // JSON allows leading spaces, so the 102400 of them leave the content valid and only the
        // size can be the reason for refusal.
        QTest::newRow("too large to be ours") << QByteArray(100 * 1024, ' ') + valid() << QStringLiteral("not a target file");
    }

    void damaged()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const TargetState state(dir.path());
        QFile file(state.path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        const TargetState::ReadResult read = state.read();
        // An empty expected error marks the control row, which proves that the base file is
        // accepted and each other row fails through its own change.
        if (error.isEmpty()) {
            QCOMPARE(read.status, TargetState::Status::Read);
            QVERIFY(read.target.connected);
            return;
        }
        QCOMPARE(read.status, TargetState::Status::Damaged);
        QVERIFY2(read.error.contains(error), qPrintable(read.error));
        // Nothing parsed before the damage was found may leak out: the caller gets a default
        // target.
        QVERIFY(read.target == Target{});
    }

    // A link put where the file belongs is not followed, to read or to replace.
    void symlinkIsNotFollowed()
    {
        QTemporaryDir dir;
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.json"));
        QFile file(elsewhere);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(valid());
        file.close();
        const TargetState state(dir.path());
        QVERIFY(QFile::link(elsewhere, state.path()));
        // The content behind the link is valid, so the link itself must be what is refused.
        QCOMPARE(state.read().status, TargetState::Status::Damaged);

        QCOMPARE(state.write(connectedTarget()), QString());
        QVERIFY(!QFileInfo(state.path()).isSymLink());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The link was replaced by a plain file, and what it pointed to keeps its old content.
        QCOMPARE(file.readAll(), valid());
    }

    void unwritableFolder()
    {
        // A missing parent folder makes the write fail for root as well, whom permission bits
        // would not stop.
        const TargetState state(QStringLiteral("/nonexistent/lumivane-target"));
        QVERIFY(state.write(connectedTarget()).contains(QStringLiteral("/nonexistent/lumivane-target")));
    }
};

QTEST_GUILESS_MAIN(TargetStateTest)
#include "tst_tunneld_target_state.moc"
