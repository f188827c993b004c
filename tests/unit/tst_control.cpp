// The application's side of the command line: locations by name, switch values, the status's
// reading of "reconnecting" and of the time connected, and the problem report's redaction.
#include "app/control/control_commands.h"
#include "app/control/report_redaction.h"
#include "app/control/status_tracker.h"

#include <QTest>

using namespace lumivane;

namespace {

// Builds a catalogue entry for the lookup rows. Only the location name and the sub-server names
// vary between entries, so the rows tell results apart by position in the list.
Server location(const QString &name, const QStringList &subServers)
{
    QList<SubServer> subs;
    // The first argument counts from 1 as the list grows, whereas the positions the rows expect
    // count from 0: "Frankfurt 2" is built with 2 and expected at 1.
    for (const QString &sub : subServers)
        subs << SubServer(subs.size() + 1, 1, sub, 1, VpsServer(1, sub, QStringLiteral("192.0.2.9"), QStringLiteral("node.example")));
    return Server(1, {}, name, {}, QStringLiteral("free"), 1, {}, subs);
}

} // namespace

// Qt Test runs each private slot as a test and, before it, the slot of the same name ending in
// _data, whose rows it feeds in one by one. Renaming one of a pair without the other breaks that
// link.
class TestControl : public QObject
{
    Q_OBJECT

private slots:
    void findLocationByName_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("server");    // -1: none
        QTest::addColumn<int>("subServer");
        QTest::newRow("a location: its first sub-server") << "Germany" << 0 << 0;
        QTest::newRow("any case, blanks around") << "  gERMANY " << 0 << 0;
        QTest::newRow("location/sub-server") << "germany/frankfurt 2" << 0 << 1;
        QTest::newRow("blanks around the slash") << "Germany / Frankfurt 2" << 0 << 1;
        // Cutting at the slash without trying the whole text first would look for a location
        // "Bosnia", which the catalogue does not have.
        QTest::newRow("a name holding a slash, whole") << "Bosnia/Herzegovina" << 2 << 0;
        // Here the cut belongs at the second slash; at the first it would leave
        // "Herzegovina/Sarajevo" as the sub-server.
        QTest::newRow("a name holding a slash, with its sub-server") << "Bosnia/Herzegovina/Sarajevo" << 2 << 0;
        QTest::newRow("a sub-server's name alone is no location") << "Frankfurt 1" << -1 << -1;
        QTest::newRow("an unknown sub-server") << "Germany/Berlin" << -1 << -1;
        QTest::newRow("a location without sub-servers cannot be had") << "Japan" << -1 << -1;
        QTest::newRow("part of a name is not the name") << "Germ" << -1 << -1;
    }
    void findLocationByName()
    {
        QFETCH(QString, target);
        QFETCH(int, server);
        QFETCH(int, subServer);
        // The order matters: the "server" column holds positions in this list, so Germany is 0,
        // Japan 1 and Bosnia/Herzegovina 2.
        const QList<Server> catalogue{location(QStringLiteral("Germany"), {QStringLiteral("Frankfurt 1"), QStringLiteral("Frankfurt 2")}),
                                      location(QStringLiteral("Japan"), {}),
                                      location(QStringLiteral("Bosnia/Herzegovina"), {QStringLiteral("Sarajevo")})};
        const std::optional<LocationChoice> choice = findLocation(catalogue, target);
        if (server < 0) {
            QVERIFY(!choice);
            return;
        }
        // A failing QVERIFY returns from the function, so the choice is only dereferenced below
        // when there is one.
        QVERIFY(choice);
        QCOMPARE(choice->server, server);
        QCOMPARE(choice->subServer, subServer);
    }

    void switchValues_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value"); // -1: not a switch value
        for (const char *on : {"on", "ON", "true", "yes", "1", " on "})
            QTest::newRow(on) << on << 1;
        for (const char *off : {"off", "False", "no", "0"})
            QTest::newRow(off) << off << 0;
        // "2" shows that not every number counts as on, and "onn" that a mere beginning is not
        // enough. The empty text gets a row name of its own, so that it can be recognised in the
        // test output.
        for (const char *neither : {"", "maybe", "2", "onn"})
            QTest::newRow(neither[0] ? neither : "empty") << neither << -1;
    }
    void switchValues()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        const std::optional<bool> parsed = switchValue(text);
        // Off (0) must come back as a value too; only -1 stands for an empty result.
        QCOMPARE(parsed.has_value(), value >= 0);
        if (parsed)
            QCOMPARE(int(*parsed), value);
    }

    // Each row: the status texts in order (a "+" marks a connect the user asked for), then what the
    // tracker says after the last: reconnecting, and the seconds connected at the last change (-1:
    // not connected). Changes come ten seconds apart.
    void reconnectingAndTime_data()
    {
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<bool>("reconnecting");
        QTest::addColumn<int>("seconds");
        QTest::newRow("connected") << QStringList{"+Connecting", "Connected"} << false << 0;
        // Connected arrives at 20 s and the last Connecting at 30 s, which makes 10 seconds.
        QTest::newRow("the service brings it back") << QStringList{"+Connecting", "Connected", "Connecting"} << true << 10;
        // Counted from the first Connected at 20 s to the last change at 40 s. A tracker that
        // began again at the second Connected would give 0.
        QTest::newRow("back up: the time goes on")
            << QStringList{"+Connecting", "Connected", "Connecting", "Connected"} << false << 20;
        QTest::newRow("a user's new connect is no reconnect") << QStringList{"+Connecting", "Connected", "+Connecting"} << false << -1;
        QTest::newRow("disconnected ends the time")
            << QStringList{"+Connecting", "Connected", "Disconnecting", "Disconnected"} << false << -1;
        QTest::newRow("an error ends it too") << QStringList{"+Connecting", "Connected", "Connecting", "Error"} << false << -1;
        QTest::newRow("connecting from nothing") << QStringList{"Connecting"} << false << -1;
    }
    void reconnectingAndTime()
    {
        QFETCH(QStringList, statuses);
        QFETCH(bool, reconnecting);
        QFETCH(int, seconds);
        StatusTracker *tracker = StatusTracker::instance();
        const QDateTime start = QDateTime::currentDateTimeUtc();
        // The tracker is one instance shared by all rows, so each row first puts it back to
        // disconnected; otherwise the connection time of the row before could carry over.
        tracker->takeStatus(QStringLiteral("Disconnected"), false, start);
        for (int i = 0; i < statuses.size(); ++i) {
            QString status = statuses[i];
            const bool asked = status.startsWith(QLatin1Char('+'));
            // The time is passed in, so no row has to wait. The first status falls at 10 s, since
            // the reset above took 0 s.
            tracker->takeStatus(asked ? status.mid(1) : status, asked, start.addSecs(10 * (i + 1)));
        }
        QCOMPARE(tracker->reconnecting(), reconnecting);
        if (seconds < 0) {
            QVERIFY(!tracker->connectedSince());
        } else {
            QVERIFY(tracker->connectedSince());
            // Measures from the start of the connection to the time given with the last status,
            // not to the present. Both sides are qint64 because QCOMPARE wants matching types.
            QCOMPARE(tracker->connectedSince()->secsTo(start.addSecs(10 * qint64(statuses.size()))), qint64(seconds));
        }
    }

    void publicAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPublic");
        for (const char *kept : {"127.0.0.1", "10.7.0.2", "172.16.5.4", "172.31.255.255", "192.168.1.1", "169.254.3.3",
                                 "100.64.0.1", "0.0.0.0", "224.0.0.251", "255.255.255.0", "::1", "::", "fe80::1",
                                 "fd00::7", "ff02::1"})
            QTest::newRow(kept) << kept << false;
        // The documentation ranges count as public, which lets the redaction rows use them as
        // examples. An IPv4 address written in IPv6 form is expected to be public like the one it
        // carries.
        for (const char *redacted : {"192.0.2.1", "198.51.100.7", "203.0.113.9", "8.8.8.8", "172.32.0.1", "2001:db8::5",
                                     "2a00:1450::1", "::ffff:198.51.100.7"})
            QTest::newRow(redacted) << redacted << true;
    }
    void publicAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPublic);
        QCOMPARE(isPublicAddress(QHostAddress(address)), isPublic);
    }

    void reportRedaction_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("redacted");
        // The full stop ending the sentence is not part of the address and stays.
        QTest::newRow("e-mail addresses") << "signed in as Ann.Lee+vpn@mail.example.org." << "signed in as [e-mail].";
        // The repeated number still shows that the endpoint and the last address are the same, and
        // the port stays readable.
        QTest::newRow("public addresses, numbered the same each time")
            << "Endpoint = 192.0.2.2:51820; public 198.51.100.7 then 192.0.2.2"
            << "Endpoint = [public IPv4 1]:51820; public [public IPv4 2] then [public IPv4 1]";
        QTest::newRow("private and local addresses stay")
            << "10.7.0.2/24 dev wg0 via 127.0.0.1 from 192.168.1.4 mask 255.255.255.0"
            << "10.7.0.2/24 dev wg0 via 127.0.0.1 from 192.168.1.4 mask 255.255.255.0";
        // The brackets around the address belong to the text and stay, hence the doubled ones.
        QTest::newRow("IPv6") << "endpoint [2001:db8::5]:51820 link fe80::1 route ::/0"
                              << "endpoint [[public IPv6 1]]:51820 link fe80::1 route ::/0";
        QTest::newRow("versions and times are no addresses")
            << "Qt 6.4.2 kernel 6.1.0-18-amd64 at 10:22:33.123 mac aa:bb:cc:dd:ee:ff"
            << "Qt 6.4.2 kernel 6.1.0-18-amd64 at 10:22:33.123 mac aa:bb:cc:dd:ee:ff";
        // The word "Bearer" goes together with the token; only the header's name is left.
        QTest::newRow("bearer tokens") << "Authorization: Bearer 12|abcdefghijklmnopqrstuvwxyzABCDEF0123456789abcdef"
                                       << "Authorization: [redacted]";
        QTest::newRow("a backend token alone") << "token was 7|AbCdEfGhIjKlMnOpQrStUvWxYz0123" << "token was [redacted]";
        // Each value ends at the blank or line end, so node_token on the same line keeps its name
        // and loses its own value.
        QTest::newRow("header and key=value")
            << "X-API-Token: s3cr3t-value\npassword=hunter2 node_token=abc"
            << "X-API-Token: [redacted]\npassword=[redacted] node_token=[redacted]";
        QTest::newRow("a secret that is not set says so") << "nodeApiToken: (not set)" << "nodeApiToken: (not set)";
        // In a raw string \n is a backslash and an "n", as in JSON text. The key therefore ends at
        // the closing quote, which must survive.
        QTest::newRow("JSON members and WireGuard keys, as the log redacts them")
            << R"({"password":"hunter2","config":"[Interface]\nPrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29y="})"
            << R"({"password":"[redacted]","config":"[Interface]\nPrivateKey = [redacted]"})";
    }
    void reportRedaction()
    {
        QFETCH(QString, text);
        QFETCH(QString, redacted);
        QCOMPARE(redactReport(text), redacted);
    }
};

// Runs without a GUI application, so no display is needed. The class is declared in a .cpp file,
// so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestControl)
#include "tst_control.moc"
