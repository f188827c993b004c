// The guard table's text for each combination of inputs, checked by nftables itself (as nft -c
// does, against this machine's kernel), and what the guard accepts from a request or a config.
#include "guard/guard_rules.h"
#include "guard/guard_settings.h"
#include "system/nft_commands.h"
#include "tunnel/tunnel_config.h"

#include <QTest>

#include <unistd.h>

using namespace lumivane::tunneld;

namespace {

using Json = protocol::Json;

// Neither the address nor the port is checked here, which lets the refusal rows build an endpoint
// with port 0 or a scoped address.
GuardEndpoint endpoint(const char *address, quint16 port)
{
    return {QHostAddress(QString::fromLatin1(address)), port};
}

// The starting point that most rows change in one respect. The settings stay at their defaults
// (auto, LAN closed) and IPv6 is not routed, so unchanged inputs give a kill switch that is on,
// IPv4 not blocked by itself, and IPv6 blocked.
GuardInputs fullTunnel()
{
    GuardInputs inputs;
    inputs.interfaceName = QStringLiteral("wg0");
    inputs.fwmark = 0x4c560001;
    inputs.endpoints = {endpoint("192.0.2.1", 51820)};
    inputs.routesAllIPv4 = true;
    return inputs;
}

} // namespace

Q_DECLARE_METATYPE(GuardInputs)
Q_DECLARE_METATYPE(GuardSettings)

class GuardRulesTest : public QObject
{
    Q_OBJECT
private slots:
    void combinations_data()
    {
        QTest::addColumn<GuardInputs>("inputs");
        // True when the table blocks both families as a whole. The two columns after it follow
        // from the routes alone, so blocksIPv6 can be true together with this one.
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("blocksIPv4");
        QTest::addColumn<bool>("blocksIPv6");
        QTest::addColumn<QStringList>("contains"); // parts the text must hold
        QTest::addColumn<QStringList>("lacks");    // parts it must not

        // Just the start of the address set is matched, so the ranges after the first are not
        // pinned by these rows.
        const QString ipv4Lan = QStringLiteral("ip daddr { 10.0.0.0/8");
        const QString ipv6Lan = QStringLiteral("ip6 daddr { fc00::/7");
        const QString passIPv4 = QStringLiteral("meta nfproto ipv4 accept");
        const QString passIPv6 = QStringLiteral("meta nfproto ipv6 accept");
        const QString dns = QStringLiteral("th dport { 53, 853 } goto refuse");
        // Two rules in one pattern, with the line break and tabs between them: the drop must come
        // directly after the accept for answers. Changing the indentation of the generated text
        // breaks this match too.
        const QString answersOnly = QStringLiteral("iifname \"wg0\" ct state established,related accept\n\t\tiifname \"wg0\" drop");

        // Every combination of the settings and the route facts, on a full IPv4 tunnel's links.
        for (const bool killSwitchAuto : {true, false}) {
            // The four nested loops give 16 rows.
            for (const bool allowLan : {false, true}) {
                for (const bool allIPv4 : {true, false}) {
                    for (const bool allIPv6 : {false, true}) {
                        GuardInputs inputs = fullTunnel();
                        inputs.settings = {killSwitchAuto ? GuardSettings::Auto : GuardSettings::Off, allowLan};
                        inputs.routesAllIPv4 = allIPv4;
                        inputs.routesAllIPv6 = allIPv6;
                        // Taking all of either family is enough; the other is blocked on its own
                        // whatever the kill switch says.
                        const bool all = killSwitchAuto && (allIPv4 || allIPv6);
                        // A family is blocked by itself when the tunnel takes all of the other one
                        // but not all of this one, since its traffic would otherwise leave beside
                        // the tunnel. With IPv4 whole and IPv6 not, v4 is false and v6 true; with
                        // both or neither whole, both are false.
                        const bool v4 = allIPv6 && !allIPv4;
                        const bool v6 = allIPv4 && !allIPv6;
                        QStringList contains, lacks;
                        // Six of the 16 rows block nothing and must produce no chain at all: the
                        // four where neither family is whole, and the two with the kill switch off
                        // and both whole.
                        if (all || v4 || v6) {
                            // Take the kill switch off, LAN closed and IPv4 whole: all is false
                            // and v6 true, so IPv4 has its pass rule, and the IPv6 LAN ranges are
                            // open although allowLan is false, because that setting counts only
                            // under the kill switch. With the switch on, neither family has a pass
                            // rule, and both LAN sets appear or vanish with allowLan.
                            contains << dns << QStringLiteral("oifname \"wg0\" accept") << answersOnly
                                     << QStringLiteral("reject with tcp reset");
                            (!all && v6 ? contains : lacks) << passIPv4;
                            (!all && v4 ? contains : lacks) << passIPv6;
                            ((all || v4) && (allowLan || !all) ? contains : lacks) << ipv4Lan;
                            ((all || v6) && (allowLan || !all) ? contains : lacks) << ipv6Lan;
                        } else {
                            lacks << QStringLiteral("chain");
                        }
                        // The name spells out all four inputs, so each row has a name of its own
                        // and a failure shows its combination.
                        QTest::addRow("kill switch %s, lan %s, routes %s IPv4 and %s IPv6", killSwitchAuto ? "auto" : "off",
                                      allowLan ? "allowed" : "closed", allIPv4 ? "all" : "some", allIPv6 ? "all" : "some")
                            << inputs << all << v4 << v6 << contains << lacks;
                    }
                }
            }
        }

        // The name uses punctuation that is allowed in an interface name but could upset the
        // nftables syntax if it were not quoted.
        GuardInputs odd = fullTunnel();
        odd.interfaceName = QStringLiteral("wg+=.-_Z9");
        odd.fwmark = 0xffffffff;
        odd.endpoints = {endpoint("192.0.2.1", 51820), endpoint("2001:db8::1", 1), endpoint("192.0.2.1", 51820),
                         endpoint("::ffff:198.51.100.7", 65535)};
        QTest::newRow("odd name, largest mark, both families, a duplicate and a mapped endpoint")
            << odd << true << false << true
            << QStringList{QStringLiteral("oifname \"wg+=.-_Z9\" accept"),
                           QStringLiteral(
                               "meta mark 0xffffffff ip daddr . udp dport { 192.0.2.1 . 51820, 198.51.100.7 . 65535 }"),
                           QStringLiteral("meta mark 0xffffffff ip6 daddr . udp dport { 2001:db8::1 . 1 }")}
            << QStringList{QStringLiteral("::ffff")};

        // The daemon's own lookups pass, marked, to the resolvers from before the tunnel; a node's
        // provisioning port passes to the addresses put in its set (empty at first).
        GuardInputs resolving = fullTunnel();
        // The resolvers are split by family, each with its own rule, and the one given twice is
        // written once; the pattern the text must lack is exactly that repetition.
        resolving.resolvers = {QHostAddress(QStringLiteral("198.51.100.53")), QHostAddress(QStringLiteral("2001:db8::53")),
                               QHostAddress(QStringLiteral("198.51.100.53"))};
        QTest::newRow("the resolvers from before the tunnel, for marked lookups")
            << resolving << true << false << true
            << QStringList{QStringLiteral("meta mark 0x4c560001 ip daddr { 198.51.100.53 } meta l4proto { tcp, udp } th dport 53 accept"),
                           QStringLiteral("meta mark 0x4c560001 ip6 daddr { 2001:db8::53 } meta l4proto { tcp, udp } th dport 53 accept"),
                           QStringLiteral("ip daddr @provisioning4 tcp dport 5000 accept"),
                           QStringLiteral("set provisioning4 {")}
            << QStringList{QStringLiteral("198.51.100.53, 198.51.100.53")};

        // An empty endpoint list is valid input, not an error. With no resolvers either, there is
        // nothing for a marked packet to reach, so no rule mentions the mark.
        GuardInputs none = fullTunnel();
        none.endpoints.clear();
        QTest::newRow("no endpoint: nothing leaves but through the tunnel")
            << none << true << false << true << QStringList{QStringLiteral("goto refuse")} << QStringList{QStringLiteral("meta mark")};
    }

    void combinations()
    {
        QFETCH(GuardInputs, inputs);
        QFETCH(bool, killSwitch);
        QFETCH(bool, blocksIPv4);
        QFETCH(bool, blocksIPv6);
        QFETCH(QStringList, contains);
        QFETCH(QStringList, lacks);

        // The constructor does all the work; error, flags and text are read from the finished
        // object. The error is compared first, because a refused input has an empty text and the
        // later checks would then fail with less to go on.
        const GuardRules rules(inputs);
        QCOMPARE(rules.error(), QString());
        QCOMPARE(rules.killSwitch(), killSwitch);
        QCOMPARE(rules.blocksIPv4(), blocksIPv4);
        QCOMPARE(rules.blocksIPv6(), blocksIPv6);
        const QString text = QString::fromLatin1(rules.text());
        // Whatever was there before goes in the same transaction.
        QVERIFY2(text.startsWith(QString::fromLatin1(GuardRules::removalText())), qPrintable(text));
        for (const QString &part : contains)
            QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral(" missing from\n") + text));
        for (const QString &part : lacks)
            QVERIFY2(!text.contains(part), qPrintable(part + QStringLiteral(" present in\n") + text));

        // The skip comes after the comparisons, so a run without root still checks flags and text,
        // although its rows are reported as skipped.
        if (geteuid() != 0)
            QSKIP("nftables checks a text against the kernel only for root");
        const NftResult check = runNftCommands(rules.text(), NftMode::Check);
        QVERIFY2(check.ok, qPrintable(check.error + u'\n' + text));
        // A node let through for a while, into the table just made, as the daemon does later.
        if (text.contains(QStringLiteral("set provisioning4"))) {
            // A check leaves no table behind, so the additions are valid only when sent in one
            // text with the table that declares their sets. One address of each family is added.
            const QByteArray opened = rules.text() + GuardRules::provisioningText(QHostAddress(QStringLiteral("192.0.2.9")), 30) +
                                      GuardRules::provisioningText(QHostAddress(QStringLiteral("2001:db8::9")), 30);
            const NftResult provisioning = runNftCommands(opened, NftMode::Check);
            QVERIFY2(provisioning.ok, qPrintable(provisioning.error + u'\n' + QString::fromLatin1(opened)));
        }
    }

    void refusedInputs_data()
    {
        QTest::addColumn<GuardInputs>("inputs");
        QTest::addColumn<QString>("error");

        // The name is written inside double quotes in the rules, so a quote or a line break would
        // end the string early, and a trailing asterisk is a wildcard in nftables. The longest
        // entry has 16 characters, one more than Linux allows.
        for (const char *name : {"", "wg 0", "wg\"0", "wg0;", "wg*", "wg\\0", "-wg0", "wg0123456789abcd", "wg\n0"}) {
            GuardInputs inputs = fullTunnel();
            inputs.interfaceName = QString::fromLatin1(name);
            // The line break is written as \n so that the row name stays on one line.
            QTest::addRow("interface name \"%s\"", QByteArray(name).replace('\n', "\\n").constData())
                << inputs << QStringLiteral("interface name");
        }
        GuardInputs unmarked = fullTunnel();
        // Packets carry mark 0 unless something sets another, so a rule accepting that mark would
        // let ordinary traffic through.
        unmarked.fwmark = 0;
        QTest::newRow("mark 0") << unmarked << QStringLiteral("mark must not be 0");
        GuardInputs noPort = fullTunnel();
        // Appended to the valid endpoint of the full tunnel: one bad entry refuses the whole input
        // instead of being left out.
        noPort.endpoints << endpoint("192.0.2.1", 0);
        QTest::newRow("endpoint port 0") << noPort << QStringLiteral("endpoint must be");
        GuardInputs noAddress = fullTunnel();
        noAddress.endpoints << GuardEndpoint{QHostAddress(), 51820};
        QTest::newRow("endpoint without address") << noAddress << QStringLiteral("endpoint must be");
        GuardInputs scoped = fullTunnel();
        // A scoped address has a refusal text of its own, apart from the one for a missing address
        // or port.
        scoped.endpoints << endpoint("fe80::1%eth0", 51820);
        QTest::newRow("endpoint with a scope") << scoped << QStringLiteral("scope");
        GuardInputs scopedResolver = fullTunnel();
        scopedResolver.resolvers << QHostAddress(QStringLiteral("fe80::53%eth0"));
        QTest::newRow("resolver with a scope") << scopedResolver << QStringLiteral("resolver must be");
    }

    void refusedInputs()
    {
        QFETCH(GuardInputs, inputs);
        QFETCH(QString, error);
        const GuardRules rules(inputs);
        QVERIFY2(rules.error().contains(error), qPrintable(rules.error()));
        // Refused input must leave no text, so a caller that overlooks the error has no half-built
        // rules to load.
        QVERIFY(rules.text().isEmpty());
    }

    void removalChecks()
    {
        if (geteuid() != 0)
            QSKIP("nftables checks a text against the kernel only for root");
        // The removal text has to be valid by itself, against whatever tables this machine has at
        // the time, and not just as the opening of a full guard text.
        const NftResult check = runNftCommands(GuardRules::removalText(), NftMode::Check);
        QVERIFY2(check.ok, qPrintable(check.error));
    }

    void endpoints_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("address"); // empty: refused
        QTest::addColumn<int>("port");

        QTest::newRow("IPv4") << QStringLiteral("192.0.2.1:51820") << QStringLiteral("192.0.2.1") << 51820;
        QTest::newRow("IPv6") << QStringLiteral("[2001:db8::1]:1") << QStringLiteral("2001:db8::1") << 1;
        // Without brackets, nothing marks where the address ends and the port begins.
        QTest::newRow("IPv6 without brackets") << QStringLiteral("2001:db8::1:51820") << QString() << 0;
        // Brackets belong to IPv6 alone, so an endpoint has one accepted spelling per family.
        QTest::newRow("IPv4 in brackets") << QStringLiteral("[192.0.2.1]:51820") << QString() << 0;
        QTest::newRow("host name") << QStringLiteral("node.example:51820") << QString() << 0;
        QTest::newRow("port 0") << QStringLiteral("192.0.2.1:0") << QString() << 0;
        // 65536 becomes 0 when cut to 16 bits, so the range has to be checked on the wider number.
        QTest::newRow("port too large") << QStringLiteral("192.0.2.1:65536") << QString() << 0;
        QTest::newRow("no port") << QStringLiteral("192.0.2.1") << QString() << 0;
        QTest::newRow("short IPv4") << QStringLiteral("10.1:51820") << QString() << 0;
        QTest::newRow("scope") << QStringLiteral("[fe80::1%eth0]:51820") << QString() << 0;
    }

    void endpoints()
    {
        QFETCH(QString, text);
        QFETCH(QString, address);
        QFETCH(int, port);
        const auto parsed = guardEndpointFrom(text);
        if (address.isEmpty()) {
            QVERIFY(!parsed);
            return;
        }
        QVERIFY(parsed);
        QCOMPARE(parsed->address, QHostAddress(address));
        // The cast gives both sides the same type, as QCOMPARE requires.
        QCOMPARE(int(parsed->port), port);
        // Writing the endpoint out must give the input back, brackets included. That holds because
        // the accepted rows are already in their shortest form.
        QCOMPARE(guardEndpointText(*parsed), text);
    }

    // Where the tunnel's own packets may go: a peer that roamed elsewhere is refused only where
    // the table blocks that family.
    void tunnelPackets_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("allIPv6"); // the tunnel also takes all of IPv6
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("passes");

        QTest::newRow("the guarded endpoint") << true << false << QStringLiteral("192.0.2.1:51820") << true;
        // An IPv6 socket reports an IPv4 peer in this mapped form, so it has to count as the same
        // endpoint.
        QTest::newRow("the same, IPv4-mapped") << true << false << QStringLiteral("[::ffff:192.0.2.1]:51820") << true;
        QTest::newRow("another port") << true << false << QStringLiteral("192.0.2.1:51821") << false;
        QTest::newRow("another address") << true << false << QStringLiteral("198.51.100.9:51820") << false;
        // With the switch off, the table for a tunnel that takes all of IPv4 blocks IPv6 only. So
        // any IPv4 peer passes here, the IPv6 peer in the next row does not, and once the tunnel
        // takes both families nothing is blocked and it passes again.
        QTest::newRow("kill switch off, the family the tunnel takes") << false << false << QStringLiteral("198.51.100.9:51820") << true;
        QTest::newRow("kill switch off, the family it blocks") << false << false << QStringLiteral("[2001:db8::9]:51820") << false;
        QTest::newRow("kill switch off, both families: no table") << false << true << QStringLiteral("[2001:db8::9]:51820") << true;
    }

    void tunnelPackets()
    {
        QFETCH(bool, killSwitch);
        QFETCH(bool, allIPv6);
        QFETCH(QString, peer);
        QFETCH(bool, passes);
        // IPv4 is wholly routed in each row, so allIPv6 alone decides whether IPv6 is the blocked
        // family.
        GuardInputs inputs = fullTunnel();
        inputs.settings.killSwitch = killSwitch ? GuardSettings::Auto : GuardSettings::Off;
        inputs.routesAllIPv6 = allIPv6;
        // The last colon comes before the port in both spellings: "[2001:db8::9]:51820" splits
        // into "[2001:db8::9]" and "51820", and the brackets are then removed. A mapped address is
        // passed on as it is, so letsTunnelTo() has to match it itself.
        const int colon = int(peer.lastIndexOf(u':'));
        QString host = peer.left(colon);
        host.remove(u'[').remove(u']');
        const GuardEndpoint endpoint{QHostAddress(host), quint16(peer.mid(colon + 1).toUInt())};
        QCOMPARE(GuardRules(inputs).letsTunnelTo(endpoint), passes);
    }

    void routeFacts_data()
    {
        QTest::addColumn<QString>("addresses");
        QTest::addColumn<QString>("allowedIps");
        QTest::addColumn<bool>("allIPv4");
        QTest::addColumn<bool>("allIPv6");

        QTest::newRow("IPv4 full tunnel") << QStringLiteral("10.66.0.2/32") << QStringLiteral("0.0.0.0/0") << true << false;
        QTest::newRow("dual full tunnel") << QStringLiteral("10.66.0.2/32, fd00::2/128") << QStringLiteral("0.0.0.0/0, ::/0")
                                          << true << true;
        // The two /1 networks together cover all of IPv4, yet this counts as a split tunnel: it
        // takes a /0 entry to make a family whole.
        QTest::newRow("split") << QStringLiteral("10.66.0.2/32") << QStringLiteral("10.66.0.0/16, 0.0.0.0/1, 128.0.0.0/1")
                               << false << false;
        // The allowed networks decide, not the interface's own addresses, so IPv6 counts as whole
        // although the tunnel has no IPv6 address.
        QTest::newRow("IPv6 route without an IPv6 address")
            << QStringLiteral("10.66.0.2/32") << QStringLiteral("::/0") << false << true;
        QTest::newRow("IPv6 address and some IPv6 routes: not all IPv6")
            << QStringLiteral("10.66.0.2/32, fd00::2/128") << QStringLiteral("0.0.0.0/0, fd00::/64") << true << false;
    }

    void routeFacts()
    {
        QFETCH(QString, addresses);
        QFETCH(QString, allowedIps);
        // The parser wants base64 of exactly 32 bytes. One value serves as private and public key,
        // as the route facts do not depend on it.
        const QString key = QString::fromLatin1(QByteArray(32, 'a').toBase64());
        const ConfigParseResult parsed = parseTunnelConfig(
            QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n[Peer]\nPublicKey = %1\nAllowedIPs = %3\n")
                .arg(key, addresses, allowedIps));
        QVERIFY2(parsed.config, qPrintable(parsed.error));
        GuardInputs inputs;
        // Starting from true makes a flag that setRouteFacts() leaves alone fail in the rows that
        // expect false.
        inputs.routesAllIPv4 = inputs.routesAllIPv6 = true; // both overwritten
        setRouteFacts(inputs, *parsed.config);
        QTEST(inputs.routesAllIPv4, "allIPv4");
        QTEST(inputs.routesAllIPv6, "allIPv6");
    }

    void settings_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Chooses between the two ways of reading the same keys: setGuard must name both, start
        // may leave out either.
        QTest::addColumn<bool>("required");
        QTest::addColumn<GuardSettings>("expected");
        QTest::addColumn<QString>("error"); // empty: accepted

        // Also fills the expected column of the refused rows, where settings() returns before
        // comparing it.
        const GuardSettings defaults;
        QTest::newRow("start without either: auto, LAN closed") << QByteArray("{}") << false << defaults << QString();
        QTest::newRow("start with both") << QByteArray(R"({"killSwitch":"off","allowLan":true})") << false
                                         << GuardSettings{GuardSettings::Off, true} << QString();
        // Defaults apply key by key: the missing mode becomes auto while the given allowLan is
        // kept.
        QTest::newRow("start with the LAN only")
            << QByteArray(R"({"allowLan":true})") << false << GuardSettings{GuardSettings::Auto, true} << QString();
        QTest::newRow("setGuard with both") << QByteArray(R"({"killSwitch":"auto","allowLan":false})") << true << defaults
                                            << QString();
        QTest::newRow("setGuard without allowLan")
            << QByteArray(R"({"killSwitch":"off"})") << true << defaults << QStringLiteral("\"allowLan\" is missing");
        QTest::newRow("setGuard without killSwitch")
            << QByteArray(R"({"allowLan":true})") << true << defaults << QStringLiteral("\"killSwitch\" is missing");
        QTest::newRow("unknown mode") << QByteArray(R"({"killSwitch":"on"})") << false << defaults
                                      << QStringLiteral("\"killSwitch\" must be \"auto\" or \"off\"");
        // Modes are compared with regard to case, so "Off" is as unknown as "on".
        QTest::newRow("mode of another case")
            << QByteArray(R"({"killSwitch":"Off"})") << false << defaults << QStringLiteral("\"killSwitch\" must be");
        QTest::newRow("mode as a boolean") << QByteArray(R"({"killSwitch":false})") << false << defaults
                                           << QStringLiteral("\"killSwitch\" must be");
        QTest::newRow("LAN as a text") << QByteArray(R"({"allowLan":"true"})") << false << defaults
                                       << QStringLiteral("\"allowLan\" must be true or false");
        // There is no conversion between JSON types: 1 is not taken for true, nor the text "true"
        // in the row above.
        QTest::newRow("LAN as a number") << QByteArray(R"({"allowLan":1})") << false << defaults
                                         << QStringLiteral("\"allowLan\" must be true or false");
    }

    void settings()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, required);
        QFETCH(GuardSettings, expected);
        QFETCH(QString, error);
        QString got;
        const auto settings =
            guardSettingsFrom(Json::parse(body.toStdString()), &got, required ? GuardKeys::Required : GuardKeys::Optional);
        if (!error.isEmpty()) {
            // A refusal must give both an empty result and a text that names the offending key.
            QVERIFY(!settings);
            QVERIFY2(got.contains(error), qPrintable(got));
            return;
        }
        QVERIFY2(settings, qPrintable(got));
        QVERIFY(*settings == expected);
    }
};

QTEST_GUILESS_MAIN(GuardRulesTest)
#include "tst_tunneld_guard_rules.moc"
