// The kernel WireGuard device's settings as the daemon sends them: the requests read back with
// libnl as the kernel would read them (every peer and AllowedIP there once, in order, the
// replacing flags only where they belong, no request larger than allowed), and, where the kernel
// has WireGuard (the VM lab's Debian kernel), thousands of AllowedIPs set on a real link and read
// back with wg.
#include "system/wireguard_device.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumivane::tunneld;

namespace {

// Checks the netlink requests built from a set of WireGuard settings, first by decoding them in
// the process and then against the kernel itself. settings() builds predictable peers,
// wireguardSetMessages() turns them into requests, and readBack() folds those requests into a
// SeenDevice that the tests compare with the input, peer by peer. The kernel case instead
// configures a real link and parses what wg prints. It runs only when main() obtained a separate
// network namespace, which has to happen before Qt starts and is recorded in this flag.
bool g_isolated = false; // set by main() once this process has a network namespace of its own

// `count` AllowedIPs, every third one IPv6, distinct across peers by `peer`.
QList<Prefix> allowedIps(int peer, int count)
{
    // Distinctness matters to the kernel case: WireGuard lets an AllowedIP belong to one peer at a
    // time, so a prefix given to a second peer would vanish from the first.
    QList<Prefix> list;
    for (int i = 0; i < count; ++i) {
        const int n = peer * 10000 + i;
        const QString text = i % 3 == 2 ? QStringLiteral("fd00:%1:%2::/64").arg(peer, 0, 16).arg(i, 0, 16)
                                        : QStringLiteral("%1.%2.%3.0/24").arg(11 + n / 65536).arg(n / 256 % 256).arg(n % 256);
        list << *parsePrefix(text);
    }
    return list;
}

// One peer per entry of the list, the entry being its number of AllowedIPs; 0 makes a peer without
// any.
DeviceSettings settings(const QList<int> &allowedPerPeer)
{
    DeviceSettings device;
    device.privateKey = QByteArray(32, 'k');
    device.listenPort = 51820;
    device.fwmark = 0x4c560001;
    for (qsizetype i = 0; i < allowedPerPeer.size(); ++i) {
        DevicePeer peer;
        // The last byte counts 26 letters and the first byte counts the rounds, so 32-byte keys
        // stay distinct past 26 peers: peer 27 starts with byte 1 and ends in 'b'. readBack()
        // tells peers apart by key alone, so two neighbours with equal keys would be merged into
        // one.
        peer.publicKey = QByteArray(31, 'p') + char('a' + i % 26);
        peer.publicKey[0] = char(i / 26);
        // Only even peers get a preshared key, so both the present and the absent case are checked
        // in one run.
        if (i % 2 == 0)
            peer.presharedKey = QByteArray(32, 's');
        peer.endpoint = {QHostAddress(QStringLiteral("192.0.2.2")), quint16(51820 + i)};
        peer.persistentKeepalive = 25;
        peer.allowedIps = allowedIps(int(i), allowedPerPeer[i]);
        device.peers << peer;
    }
    return device;
}

// A peer as the kernel ends up with it after every request.
struct SeenPeer
{
    QByteArray publicKey;
    // How many times the peer appears across the requests; a peer with many AllowedIPs is split
    // over several.
    int parts = 0;
    bool replacedFirst = false; // its first part replaced its AllowedIPs
    bool flagsLater = false;    // a later part carried flags, keys or the endpoint
    bool endpoint = false, presharedKey = false;
    QList<Prefix> allowedIps;
};

struct SeenDevice
{
    // Set at the first malformed request, where reading stops; the other fields then cover only
    // what came before it.
    QString error;
    int requests = 0;
    int largest = 0;
    bool replacedPeers = false;  // by the first request
    bool deviceLater = false;    // a later request carried the device's flags or keys
    QList<SeenPeer> peers;
};

// The caller must have checked that family, address and length are all present, since they are
// read here without a test.
Prefix prefixOf(nlattr *const fields[])
{
    Prefix prefix;
    const int family = nla_get_u16(fields[WGALLOWEDIP_A_FAMILY]);
    const auto *bytes = static_cast<const quint8 *>(nla_data(fields[WGALLOWEDIP_A_IPADDR]));
    // The attribute holds the address in network byte order while QHostAddress takes a host-order
    // number, so the bytes are shifted together: 11, 78, 32, 0 becomes 0x0b4e2000. An IPv6 address
    // is passed as its 16 raw bytes.
    if (family == AF_INET)
        prefix.address = QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    else
        prefix.address = QHostAddress(bytes);
    prefix.length = nla_get_u8(fields[WGALLOWEDIP_A_CIDR_MASK]);
    return prefix;
}

// Folds the requests, in sending order, into one view of the device. Parts of a peer are joined
// only when they follow each other directly; a key that returns after another peer opens a second
// entry, which the test's peer count then catches.
SeenDevice readBack(const std::vector<NetlinkMessage> &messages, int ifindex)
{
    SeenDevice seen;
    for (const NetlinkMessage &message : messages) {
        nlmsghdr *header = nlmsg_hdr(message.get());
        seen.largest = std::max(seen.largest, int(header->nlmsg_len));
        // libnl indexes this array by attribute type, hence the extra element; an attribute that
        // is absent stays null, which is what the presence tests below rely on.
        nlattr *attrs[WGDEVICE_A_MAX + 1] = {};
        if (genlmsg_parse(header, 0, attrs, WGDEVICE_A_MAX, nullptr) < 0) {
            seen.error = QStringLiteral("request %1 does not parse").arg(seen.requests);
            return seen;
        }
        if (static_cast<genlmsghdr *>(nlmsg_data(header))->cmd != WG_CMD_SET_DEVICE || !attrs[WGDEVICE_A_IFINDEX] ||
            int(nla_get_u32(attrs[WGDEVICE_A_IFINDEX])) != ifindex) {
            seen.error = QStringLiteral("request %1 is not a set of our device").arg(seen.requests);
            return seen;
        }
        // The count grows only after the request passed its checks, so the error texts above
        // number requests from 0.
        const bool first = seen.requests++ == 0;
        const bool device = attrs[WGDEVICE_A_FLAGS] || attrs[WGDEVICE_A_PRIVATE_KEY] || attrs[WGDEVICE_A_FWMARK];
        if (first)
            seen.replacedPeers = attrs[WGDEVICE_A_FLAGS] && (nla_get_u32(attrs[WGDEVICE_A_FLAGS]) & WGDEVICE_F_REPLACE_PEERS);
        else if (device)
            seen.deviceLater = true;
        // Normal for a device without peers: the request still counts, and its flags were recorded
        // above.
        if (!attrs[WGDEVICE_A_PEERS])
            continue;
        nlattr *peer = nullptr;
        int remaining = 0;
        nla_for_each_nested(peer, attrs[WGDEVICE_A_PEERS], remaining)
        {
            nlattr *fields[WGPEER_A_MAX + 1] = {};
            if (nla_parse_nested(fields, WGPEER_A_MAX, peer, nullptr) < 0 || !fields[WGPEER_A_PUBLIC_KEY]) {
                seen.error = QStringLiteral("a peer without its key");
                return seen;
            }
            const QByteArray key(static_cast<const char *>(nla_data(fields[WGPEER_A_PUBLIC_KEY])), WG_KEY_LEN);
            if (seen.peers.isEmpty() || seen.peers.last().publicKey != key) {
                SeenPeer added;
                added.publicKey = key;
                seen.peers.append(added);
            }
            // The reference holds for the rest of this pass because peers are appended only above
            // it.
            SeenPeer &part = seen.peers.last();
            const bool flags = fields[WGPEER_A_FLAGS] || fields[WGPEER_A_ENDPOINT] || fields[WGPEER_A_PRESHARED_KEY] ||
                               fields[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL];
            // The first part may carry the flags and keys; on any later part
            // WGPEER_F_REPLACE_ALLOWEDIPS would wipe the AllowedIPs set by the parts before it.
            if (part.parts++ == 0) {
                part.replacedFirst = fields[WGPEER_A_FLAGS] && (nla_get_u32(fields[WGPEER_A_FLAGS]) & WGPEER_F_REPLACE_ALLOWEDIPS);
                part.endpoint = fields[WGPEER_A_ENDPOINT];
                part.presharedKey = fields[WGPEER_A_PRESHARED_KEY];
            } else if (flags) {
                part.flagsLater = true;
            }
            if (!fields[WGPEER_A_ALLOWEDIPS])
                continue;
            nlattr *ip = nullptr;
            int left = 0;
            nla_for_each_nested(ip, fields[WGPEER_A_ALLOWEDIPS], left)
            {
                nlattr *ipFields[WGALLOWEDIP_A_MAX + 1] = {};
                if (nla_parse_nested(ipFields, WGALLOWEDIP_A_MAX, ip, nullptr) < 0 || !ipFields[WGALLOWEDIP_A_FAMILY] ||
                    !ipFields[WGALLOWEDIP_A_IPADDR] || !ipFields[WGALLOWEDIP_A_CIDR_MASK]) {
                    seen.error = QStringLiteral("an AllowedIP without its family, address or length");
                    return seen;
                }
                part.allowedIps << prefixOf(ipFields);
            }
        }
    }
    return seen;
}

// Returns an empty string on success, otherwise the command line with its error output, so callers
// can compare with QString() and see the reason in the failure text. `output` is filled in either
// case.
QString run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("%1 %2: %3").arg(program, arguments.join(u' '), QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return {};
}

} // namespace

class WireguardDeviceTest : public QObject
{
    Q_OBJECT
private slots:
    void requests_data()
    {
        QTest::addColumn<QList<int>>("allowedPerPeer");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("atLeast"); // requests

        QTest::newRow("a node's configuration: one request") << QList<int>{3} << kWireguardMessageBytes << 1;
        QTest::newRow("no peer") << QList<int>{} << kWireguardMessageBytes << 1;
        // These take 3334 IPv4 entries of 28 bytes and 1666 IPv6 entries of 40, 159992 bytes
        // together, while a netlink attribute's 16-bit length ends at 65535: one peer attribute
        // could not hold them.
        QTest::newRow("5000 AllowedIPs of one peer") << QList<int>{5000} << kWireguardMessageBytes << 5;
        // The parentheses matter: this is a list of 300 entries of 20, where braces would give two
        // peers with 300 and 20.
        QTest::newRow("300 peers of 20") << QList<int>(300, 20) << kWireguardMessageBytes << 5;
        QTest::newRow("a peer without AllowedIPs between two") << QList<int>{2000, 0, 2000} << kWireguardMessageBytes << 3;
        // The 40 AllowedIPs alone need 27 * 28 + 13 * 40 = 1276 bytes, more than four requests of
        // 300, so splits fall inside a peer as well as between peers.
        QTest::newRow("small requests: every boundary") << QList<int>{7, 1, 40, 0, 3} << 300 << 6;
    }

    void requests()
    {
        QFETCH(QList<int>, allowedPerPeer);
        QFETCH(int, bytes);
        QFETCH(int, atLeast);
        const DeviceSettings device = settings(allowedPerPeer);
        QString error;
        const std::vector<NetlinkMessage> messages = wireguardSetMessages(30, 7, device, &error, bytes);
        QVERIFY2(!messages.empty(), qPrintable(error));
        const SeenDevice seen = readBack(messages, 7);
        QCOMPARE(seen.error, QString());
        QVERIFY2(seen.requests >= atLeast, qPrintable(QString::number(seen.requests)));
        QVERIFY2(seen.largest <= bytes, qPrintable(QString::number(seen.largest)));
        QVERIFY(seen.replacedPeers);
        QVERIFY(!seen.deviceLater);
        // Fails when a peer is missing, sent twice, or interrupted by another one, as readBack()
        // would then hold a different number of entries.
        QCOMPARE(seen.peers.size(), device.peers.size());
        for (qsizetype i = 0; i < device.peers.size(); ++i) {
            const SeenPeer &peer = seen.peers[i];
            QCOMPARE(peer.publicKey, device.peers[i].publicKey);
            QVERIFY(peer.replacedFirst);
            QVERIFY2(!peer.flagsLater, "only a peer's first part may replace or set anything");
            QVERIFY(peer.endpoint);
            QCOMPARE(peer.presharedKey, !device.peers[i].presharedKey.isEmpty());
            // Compares lists, so the order across the splits counts too.
            QCOMPARE(peer.allowedIps, device.peers[i].allowedIps);
        }
    }

    void tooSmallToFit_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("error");
        // The netlink and generic netlink headers take 20 bytes and the private key attribute 36,
        // so 48 is passed before anything else is added.
        QTest::newRow("not even the device") << 48 << QStringLiteral("the device's keys");
        // Headers, interface index, private key and flags take 72 bytes. The first peer has a
        // preshared key, so its two keys add 72 and its endpoint 20, which makes 164.
        QTest::newRow("not a peer's keys") << 160 << QStringLiteral("a peer's keys");
    }

    void tooSmallToFit()
    {
        QFETCH(int, bytes);
        QFETCH(QString, error);
        QString why;
        // A limit that is too small has to give no requests at all, not the part that fitted,
        // because a partial set would leave the device half configured.
        QVERIFY(wireguardSetMessages(30, 7, settings({100}), &why, bytes).empty());
        QVERIFY2(why.contains(error), qPrintable(why));
    }

    // The kernel takes what the requests say: every AllowedIP of every peer, and a second
    // configuration replaces the first.
    void kernelTakesThemAll()
    {
        if (!g_isolated)
            QSKIP("needs root, for a network namespace of its own");
        if (!run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("lvwg0"), QStringLiteral("type"),
                                         QStringLiteral("wireguard")})
                 .isEmpty())
            QSKIP("this kernel has no WireGuard (the VM lab's Debian kernel has)");
        // The programs started by run() inherit this process's network namespace, so ip, wg and
        // this lookup all see the same link.
        const int index = int(if_nametoindex("lvwg0"));
        std::unique_ptr<WireguardDevice> device = kernelDevice(index);
        // The second shape has fewer peers and new keys, so peers left from the first round would
        // show up as extra entries.
        for (const QList<int> &shape : {QList<int>{5000, 0, 3000}, QList<int>{10, 2000}}) {
            DeviceSettings wanted = settings(shape);
            // Real keys: the kernel refuses a peer whose key is not a point on the curve.
            for (qsizetype i = 0; i < wanted.peers.size(); ++i) {
                QByteArray key;
                QVERIFY(run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("wg genkey | wg pubkey")}, &key).isEmpty());
                wanted.peers[i].publicKey = QByteArray::fromBase64(key.trimmed());
            }
            QCOMPARE(QCoro::waitFor(device->configure(wanted)), QString());
            QByteArray shown;
            QCOMPARE(run(QStringLiteral("wg"), {QStringLiteral("show"), QStringLiteral("lvwg0"), QStringLiteral("allowed-ips")}, &shown),
                     QString());
            QHash<QByteArray, QSet<QString>> byPeer;
            for (const QByteArray &line : shown.split('\n')) {
                const QList<QByteArray> columns = line.split('\t');
                if (columns.size() < 2)
                    continue;
                for (const QByteArray &prefix : columns[1].split(' ')) {
                    if (prefix != "(none)" && !prefix.isEmpty())
                        byPeer[QByteArray::fromBase64(columns[0])].insert(QString::fromLatin1(prefix));
                }
            }
            // wg prints "(none)" for a peer without AllowedIPs, which is left out of byPeer, so
            // the zeros are added back: 2 + 1 = 3 in the first round, 2 + 0 = 2 in the second.
            QCOMPARE(byPeer.size() + int(shape.count(0)), wanted.peers.size());
            for (const DevicePeer &peer : std::as_const(wanted.peers)) {
                QSet<QString> expected;
                for (const Prefix &prefix : peer.allowedIps)
                    expected.insert(prefix.text());
                // Sets are compared because the order in which wg lists the prefixes is not part
                // of the check.
                QCOMPARE(byPeer.value(peer.publicKey), expected);
            }
        }
        QCOMPARE(run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("lvwg0")}), QString());
    }
};

// Written out instead of using a QTest main macro, which would create the application before
// unshare() could run. Without root the flag stays false and only the kernel case is skipped.
int main(int argc, char *argv[])
{
    // Before Qt starts any thread: the namespace is this thread's, and so every later one's.
    g_isolated = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    QCoreApplication app(argc, argv);
    WireguardDeviceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wireguard_device.moc"
