// What the daemon accepts from a node before anything runs as root, and how it names stages.
#include "tunnel/stage_rule.h"
#include "tunnel/tunnel_config.h"

#include "tests/support/refused_tunnel_configurations.h"

#include <QTest>

using namespace lumivane::tunneld;

namespace {

// Repeats one byte 32 times and encodes it, giving a valid 44-character key. Each letter gives a
// different key, so a test can tell the keys apart in rendered output and search an error text for
// them.
QString key(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// A complete configuration; rows replace one line of it.
QString baseConfig(const QString &extraInterface = {}, const QString &extraPeer = {})
{
    // The extra lines land at the end of their own section, and each must bring its own newline:
    // without one, extraInterface would run into the [Peer] header. The four-argument arg() fills
    // all places in one pass, so a percent sign in an inserted text is not filled in again.
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n%2"
                          "[Peer]\nPublicKey = %3\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.2:51820\n%4")
        .arg(key('a'), extraInterface, key('b'), extraPeer);
}

} // namespace

// Qt Test runs each private slot as a test. Where a slot has a partner ending in _data, that one
// fills a table first and the test runs once per row, fetching the columns by name. The tests pass
// plain text and numbers straight to the parser, the name check and the stage rule, so no tunnel
// has to be up.
class TunneldRulesTest : public QObject
{
    Q_OBJECT
private slots:
    // Most rows change one thing in baseConfig, so the expected error can have only that cause. A
    // replace() that no longer finds its text changes nothing: a refusal row would then fail, but
    // an accepted row would pass without testing its point.
    void parseConfig_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // empty: accepted; else a part the error must contain

        QTest::newRow("accepted: minimal") << baseConfig() << QString();
        // Besides the keys, this covers tabs around the equals sign, a comment after a value, a
        // search domain among the DNS servers, a bracketed IPv6 endpoint and a keepalive of off.
        // The carriage return that ends a line is fine here; one inside a value is refused further
        // down.
        QTest::newRow("accepted: every allowed key, two peers, comments, CRLF, odd case")
            << QStringLiteral(
                   "# from the node\r\n[interface]\r\nprivatekey\t=\t%1\r\nAddress = 10.66.0.2/32, fd00::2/128\r\n"
                   "DNS = 10.66.0.1, corp.example\r\nMTU = 1380\r\n\r\n[Peer]\r\nPublicKey = %2\r\nPresharedKey = %3\r\n"
                   "AllowedIPs = 0.0.0.0/0, ::/0\r\nEndpoint = vpn-1.example.net:51820 # node\r\nPersistentKeepalive = 25\r\n"
                   "[Peer]\r\nPublicKey = %4\r\nAllowedIPs = 10.9.0.0/16\r\nEndpoint = [fd00::1]:51820\r\nPersistentKeepalive = off\r\n")
                   .arg(key('a'), key('b'), key('c'), key('d'))
            << QString();

        // These keys are refused by name, whatever their value, with an error of their own instead
        // of the one for unknown keys.
        for (const char *refused : {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig", "Table"}) {
            const QString name = QString::fromLatin1(refused);
            QTest::newRow(qPrintable(QStringLiteral("refused: %1").arg(name)))
                << baseConfig(name + QStringLiteral(" = true\n")) << name + QStringLiteral(" is not allowed");
        }
        // The error spells the key PostUp although the text has postup, so the match ignores case
        // and the message uses the standard spelling. contains() is case-sensitive and would
        // notice a difference.
        QTest::newRow("refused: hook in [Peer], lower case")
            << baseConfig({}, QStringLiteral("postup = id\n")) << QStringLiteral("PostUp is not allowed");
        // The hook must be named even though no section has begun, and lines are counted from 1.
        QTest::newRow("refused: hook before any section")
            << QStringLiteral("PreUp = id\n") + baseConfig() << QStringLiteral("line 1: PreUp is not allowed");
        QTest::newRow("accepted: listen port") << baseConfig(QStringLiteral("ListenPort = 51820\n")) << QString();
        QTest::newRow("accepted: port 0 (any)") << baseConfig(QStringLiteral("listenport = 0\n")) << QString();
        // The mark and table are the daemon's own: another tunnel's mark (51820 is the usual one) or
        // one of the main/local/default tables would take over or black-hole traffic not ours.
        for (const char *mark : {"51820", "0xca6c", "253", "off"})
            QTest::newRow(qPrintable(QStringLiteral("refused: FwMark = %1").arg(QString::fromLatin1(mark))))
                << baseConfig(QStringLiteral("FwMark = %1\n").arg(QString::fromLatin1(mark)))
                << QStringLiteral("FwMark is not allowed: the tunnel service chooses its own routing mark");
        // One past 65535, the largest 16-bit port. With the row for 0 above, this marks both ends
        // of the range.
        QTest::newRow("bad listen port: too large")
            << baseConfig(QStringLiteral("ListenPort = 65536\n")) << QStringLiteral("ListenPort must");
        QTest::newRow("bad listen port: word")
            << baseConfig(QStringLiteral("ListenPort = http\n")) << QStringLiteral("ListenPort must");
        // Both values are valid alone; the repeat is the error. Address differs: its repeated
        // lines are joined into one list, as renderWritesOnlyParsedValues shows.
        QTest::newRow("listen port twice") << baseConfig(QStringLiteral("ListenPort = 1\nListenPort = 2\n"))
                                           << QStringLiteral("ListenPort is given twice");
        // A key that is neither supported nor on the refused list is an error too, not skipped,
        // and the message names its section.
        QTest::newRow("unknown key") << baseConfig(QStringLiteral("Jc = 4\n")) << QStringLiteral("unknown key Jc in [Interface]");
        QTest::newRow("listen port in [Peer]")
            << baseConfig({}, QStringLiteral("ListenPort = 51820\n")) << QStringLiteral("unknown key ListenPort in [Peer]");
        QTest::newRow("interface key in [Peer]")
            << baseConfig({}, QStringLiteral("MTU = 1400\n")) << QStringLiteral("unknown key MTU in [Peer]");
        QTest::newRow("unknown section") << baseConfig() + QStringLiteral("[Hooks]\n")
                                         << QStringLiteral("unknown section [Hooks]");

        // Well-formed base64, but eight characters hold at most six bytes, so the decoded length
        // has to be checked as well.
        QTest::newRow("bad key: too short") << baseConfig().replace(key('a'), QStringLiteral("c2hvcnQ="))
                                            << QStringLiteral("PrivateKey is not a 32-byte base64 key");
        // Four characters replace four, so the text keeps its 44 characters and a check of the
        // length alone would let it through.
        QTest::newRow("bad key: not base64") << baseConfig().replace(key('b'), key('b').replace(0, 4, QStringLiteral("$(x)")))
                                             << QStringLiteral("PublicKey is not a 32-byte base64 key");
        QTest::newRow("bad key: preshared") << baseConfig({}, QStringLiteral("PresharedKey = secret\n"))
                                            << QStringLiteral("PresharedKey is not");

        QTest::newRow("bad CIDR: octet") << baseConfig().replace(QStringLiteral("10.66.0.2/32"), QStringLiteral("10.66.0.300/32"))
                                         << QStringLiteral("Address must");
        QTest::newRow("bad CIDR: prefix") << baseConfig().replace(QStringLiteral("0.0.0.0/0"), QStringLiteral("10.0.0.0/33"))
                                          << QStringLiteral("AllowedIPs must");
        QTest::newRow("bad CIDR: word prefix")
            << baseConfig().replace(QStringLiteral("0.0.0.0/0"), QStringLiteral("10.0.0.0/eight"))
            << QStringLiteral("AllowedIPs must");
        QTest::newRow("bad CIDR: white space inside an address")
            << baseConfig().replace(QStringLiteral("0.0.0.0/0"), QStringLiteral("0.\t0.0.0/0")) << QStringLiteral("AllowedIPs must");
        QTest::newRow("bad CIDR: short IPv4 form")
            << baseConfig().replace(QStringLiteral("10.66.0.2/32"), QStringLiteral("10.66.2/32")) << QStringLiteral("Address must");
        QTest::newRow("accepted: IPv6 and IPv4-mapped forms")
            << baseConfig().replace(QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0, FD00::1/128, ::ffff:192.0.2.1/128"))
            << QString();
        QTest::newRow("bad endpoint: no port")
            << baseConfig().replace(QStringLiteral(":51820"), QString()) << QStringLiteral("Endpoint must be host:port");
        QTest::newRow("bad MTU") << baseConfig(QStringLiteral("MTU = 99999999\n")) << QStringLiteral("MTU must");

        // A value smuggling a second line becomes that line, and hooks are refused wherever they are.
        QTest::newRow("newline: hook after address")
            << baseConfig().replace(QStringLiteral("10.66.0.2/32"), QStringLiteral("10.66.0.2/32\nPostUp = touch /tmp/owned"))
            << QStringLiteral("PostUp is not allowed");
        QTest::newRow("carriage return inside a value")
            << baseConfig().replace(QStringLiteral("DNS = 10.66.0.1"), QStringLiteral("DNS = 10.66.0.1\r10.66.0.9"))
            << QStringLiteral("control characters");
        QTest::newRow("shell: semicolon in DNS")
            << baseConfig().replace(QStringLiteral("DNS = 10.66.0.1"), QStringLiteral("DNS = 10.66.0.1; reboot"))
            << QStringLiteral("DNS must");
        // The port is valid, so the refusal has to come from the host part.
        QTest::newRow("shell: command substitution in endpoint")
            << baseConfig().replace(QStringLiteral("192.0.2.2:51820"), QStringLiteral("$(reboot):51820"))
            << QStringLiteral("Endpoint must");
        QTest::newRow("shell: backticks in endpoint host")
            << baseConfig().replace(QStringLiteral("192.0.2.2:51820"), QStringLiteral("host`id`.example:51820"))
            << QStringLiteral("Endpoint must");
        // The whole entry is checked: a valid address at its start does not excuse what follows.
        // The keepalive row below asks the same of a number.
        QTest::newRow("shell: && in address")
            << baseConfig().replace(QStringLiteral("10.66.0.2/32"), QStringLiteral("10.66.0.2/32 && id"))
            << QStringLiteral("Address must");
        QTest::newRow("shell: pipe in keepalive")
            << baseConfig({}, QStringLiteral("PersistentKeepalive = 25|id\n")) << QStringLiteral("PersistentKeepalive must");

        // Removes the line with its newline, so the key is absent rather than empty.
        QTest::newRow("missing private key")
            << baseConfig().remove(QStringLiteral("PrivateKey = ") + key('a') + u'\n') << QStringLiteral("no PrivateKey");
        QTest::newRow("missing peer") << baseConfig().left(baseConfig().indexOf(QStringLiteral("[Peer]")))
                                      << QStringLiteral("no [Peer]");
        QTest::newRow("peer without public key")
            << baseConfig().remove(QStringLiteral("PublicKey = ") + key('b') + u'\n') << QStringLiteral("has no PublicKey");
        // The second key is valid and differs from the first. Its letter is also in the list
        // parseConfig searches errors for; a new letter used in these rows belongs there too.
        QTest::newRow("private key twice") << baseConfig(QStringLiteral("PrivateKey = %1\n").arg(key('e')))
                                           << QStringLiteral("PrivateKey is given twice");
    }

    // An accepted text is rendered, parsed again and rendered once more, and the two renderings
    // must match. They are not compared with the source, whose spacing, case and comments may
    // differ. A refused text must leave no configuration at all, and its error need only contain
    // the expected part, so a line number may stand before it.
    void parseConfig()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const ConfigParseResult result = parseTunnelConfig(text);
        if (error.isEmpty()) {
            QVERIFY2(result.config.has_value(), qPrintable(result.error));
            // What we write back must itself be acceptable, and say the same.
            const ConfigParseResult again = parseTunnelConfig(result.config->render());
            QVERIFY2(again.config.has_value(), qPrintable(again.error));
            QCOMPARE(again.config->render(), result.config->render());
        } else {
            QVERIFY(!result.config.has_value());
            QVERIFY2(result.error.contains(error), qPrintable(result.error));
            // Errors end up in logs: never a key's value in them.
            for (char fill : {'a', 'b', 'c', 'd', 'e'})
                QVERIFY(!result.error.contains(key(fill)));
        }
    }

    void renderWritesOnlyParsedValues()
    {
        // The peer has no Endpoint and the interface no DNS, and both are accepted as optional.
        // The two Address lines become one list in the order given, and a keepalive of 0 is left
        // out of the output.
        const ConfigParseResult result = parseTunnelConfig(
            QStringLiteral("  [Interface]   # ours\nPrivateKey=%1\naddress = 10.66.0.2/32\nAddress = fd00::2/128\n[Peer]\n"
                           "PublicKey = %2\nAllowedIPs=10.0.0.0/8\nPersistentKeepalive = 0\n")
                .arg(key('a'), key('b')));
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->render(), QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32, fd00::2/128\n\n"
                                                         "[Peer]\nPublicKey = %2\nAllowedIPs = 10.0.0.0/8\n")
                                              .arg(key('a'), key('b')));
    }

    // The cases the Windows tunnel service refuses too, through the same parser.
    void refusedOnEveryPlatform_data()
    {
        QTest::addColumn<QString>("text");
        // Every row is a refusal. Unlike in parseConfig, an empty reason would not mean accepted:
        // it would match any error.
        QTest::addColumn<QString>("reason");
        for (const auto &row : lumivane::testing::refusedTunnelConfigurations())
            QTest::newRow(row.name) << row.text << row.reason;
    }
    void refusedOnEveryPlatform()
    {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        const ConfigParseResult result = parseTunnelConfig(text);
        QVERIFY(!result.config.has_value());
        QVERIFY2(result.error.contains(reason), qPrintable(result.error));
    }

    void interfaceName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("wg0") << QStringLiteral("wg0") << true;
        QTest::newRow("all allowed characters") << QStringLiteral("a-Z_0=9+.x") << true;
        // Linux keeps an interface name in 16 bytes with its closing null, which leaves 15
        // characters; the next row is one too long.
        QTest::newRow("15 characters") << QStringLiteral("abcdefghijklmno") << true;
        QTest::newRow("16 characters") << QStringLiteral("abcdefghijklmnop") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("slash") << QStringLiteral("../wg0") << false;
        QTest::newRow("space") << QStringLiteral("wg 0") << false;
        // A pattern that ends in $ can also match before a final newline, so this name needs its
        // own row.
        QTest::newRow("newline") << QStringLiteral("wg0\n") << false;
        // Only the first place matters: a-Z_0=9+.x above has a dash inside and is valid.
        QTest::newRow("leading dash, read as an option") << QStringLiteral("-h") << false;
    }

    void interfaceName()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(isValidInterfaceName(name), valid);
    }

    // While our interface is up it routes traffic, so the stage never reads as disconnected then:
    // the client would offer to connect instead of to disconnect.
    void stage_data()
    {
        // The enum travels as an int and is cast back in stage().
        QTest::addColumn<int>("operation");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("handshakeAgo"); // -1: no handshake yet
        QTest::addColumn<QString>("stage");
        const int idle = int(Operation::Idle);
        // A running operation outweighs what is observed: starting reads as connecting without an
        // interface, and stopping as disconnecting despite a handshake 5 s ago.
        QTest::newRow("start running") << int(Operation::Starting) << false << qint64(-1) << QStringLiteral("connecting");
        QTest::newRow("stop running") << int(Operation::Stopping) << true << qint64(5) << QStringLiteral("disconnecting");
        QTest::newRow("no interface") << idle << false << qint64(-1) << QStringLiteral("disconnected");
        QTest::newRow("up, no handshake yet") << idle << true << qint64(-1) << QStringLiteral("connecting");
        QTest::newRow("fresh handshake") << idle << true << qint64(2) << QStringLiteral("connected");
        // This row and the next give the same stage, so what counts is that a handshake took
        // place, not its age.
        QTest::newRow("handshake 179 s old") << idle << true << qint64(179) << QStringLiteral("connected");
        // An idle tunnel without keepalive makes no new handshakes; that is no sign of a dead node.
        QTest::newRow("handshake a day old") << idle << true << qint64(86400) << QStringLiteral("connected");
    }

    void stage()
    {
        QFETCH(int, operation);
        QFETCH(bool, present);
        QFETCH(qint64, handshakeAgo);
        QFETCH(QString, stage);
        const qint64 now = 1'700'000'000;
        // The observation holds a point in time, not an age: 5 s ago becomes 1'699'999'995, and -1
        // becomes 0, which stands for no handshake yet.
        const InterfaceObservation seen{present, handshakeAgo < 0 ? 0 : now - handshakeAgo};
        QCOMPARE(stageName(evaluateStage(Operation(operation), seen)), stage);
    }

    void stageNamesRoundTrip()
    {
        // Relies on the stages being numbered without gaps from Connected to Exiting; one added
        // outside that range would not be tested here.
        for (int i = int(TunnelStage::Connected); i <= int(TunnelStage::Exiting); ++i)
            QCOMPARE(stageFromName(stageName(TunnelStage(i))), TunnelStage(i));
        // The round trip would pass with any set of distinct names, so one spelling is fixed here.
        // The next check shows that names are case-sensitive.
        QCOMPARE(stageName(TunnelStage::NoConnection), QStringLiteral("noConnection"));
        QVERIFY(!stageFromName(QStringLiteral("Connected")));
    }
};

// Runs with a QCoreApplication, so no display is needed. The include after it brings in the moc
// output, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TunneldRulesTest)
#include "tst_tunneld_rules.moc"
