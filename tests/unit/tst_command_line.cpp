// The command line's own part: which words make which command (and which are usage errors), and
// the short human lines printed from each command's JSON form.
#include "host/linux/control_command_line.h"

#include <QJsonDocument>
#include <QTest>

using namespace lumivane::host;

// Checks three conversions through tables, each from given input to returned value: words to a
// command, a command's JSON to printed text, and seconds to a clock text. A slot ending in _data
// declares columns and adds rows, and the slot with the same base name runs once per row, fetching
// the values by column name. One further slot walks the program's own list of commands instead of
// a table. The cases share no state, so they can run in any order and a new one usually needs just
// a row.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parsing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("name");    // empty: not a subcommand at all
        QTest::addColumn<QString>("request"); // the arguments sent, as compact JSON
        QTest::addColumn<QString>("error");   // a part of the usage error, or empty
        QTest::addColumn<bool>("help");

        // Values are streamed in the order the columns were added, so a new column needs a
        // matching place here. help comes last with a default because a single row sets it.
        const auto row = [](const char *tag, QStringList arguments, const char *name, const char *request, const char *error,
                            bool help = false) {
            QTest::newRow(tag) << arguments << QString::fromUtf8(name) << QString::fromUtf8(request) << QString::fromUtf8(error)
                               << help;
        };
        // An empty name means that no command at all is expected. parsing() then stops early, so
        // the request and error of this row and the next are not read.
        row("no arguments: the window", {}, "", "", "");
        row("a flag first: the window", {"--headless"}, "", "", "");
        row("status", {"status"}, "status", "{}", "");
        row("status --json --watch", {"status", "--json", "--watch"}, "status", R"({"json":true,"watch":true})", "");
        // Rows that expect an error leave request empty, as parsing() compares the arguments only
        // when no error is expected.
        row("status takes no names", {"status", "Germany"}, "status", "", "status takes no names, not \"Germany\"");
        row("unknown flag", {"status", "--wait"}, "status", "", "status does not take --wait");
        // With help set, parsing() returns before it looks at error or request, so this row checks
        // that the command is recognised and help is flagged despite the bad flag.
        row("help wins over the rest", {"connect", "--bogus", "--help"}, "connect", "", "status does not", true);
        row("connect by name", {"connect", "germany/Frankfurt 1"}, "connect", R"({"target":"germany/Frankfurt 1"})", "");
        // QJsonObject keeps its keys sorted, so the expected text has timeout before wait although
        // the flags came the other way round. Write the keys of new rows in alphabetical order.
        row("connect --wait --timeout 5", {"connect", "--wait", "--timeout", "5"}, "connect", R"({"timeout":5,"wait":true})", "");
        row("connect --timeout=2.5 --wait", {"connect", "--timeout=2.5", "--wait"}, "connect", R"({"timeout":2.5,"wait":true})",
            "");
        row("timeout without wait", {"connect", "--timeout", "5"}, "connect", "", "--timeout goes with --wait");
        row("timeout not a number", {"connect", "--wait", "--timeout", "soon"}, "connect", "", "not \"soon\"");
        // The bound is exclusive: 0 is refused, while the fraction 2.5 above is accepted.
        row("timeout of zero", {"connect", "--wait", "--timeout", "0"}, "connect", "", "above 0");
        row("timeout without its value", {"connect", "--wait", "--timeout"}, "connect", "", "--timeout needs a value");
        row("a flag's value on a flag without one", {"status", "--json=yes"}, "status", "", "status does not take --json");
        row("two locations", {"connect", "A", "B"}, "connect", "", "not \"B\"");
        // A name made of a single space counts as empty, so it is a usage error and not a target.
        row("an empty name", {"connect", " "}, "connect", "", "the location's name is empty");
        // After a bare -- a word that starts with a dash is taken as a name and no longer looked
        // up as a flag.
        row("a name after --", {"connect", "--", "-odd-"}, "connect", R"({"target":"-odd-"})", "");
        row("settings alone", {"settings"}, "settings", "{}", "");
        row("settings NAME VALUE", {"settings", "allowLan", "on"}, "settings", R"({"name":"allowLan","value":"on"})", "");
        row("settings with three words", {"settings", "allowLan", "on", "now"}, "settings", "", "not \"now\"");
        // A relative path is joined to the directory that parsing() passes in: r.txt becomes
        // /work/here/r.txt. The absolute path in the next row stays as it is.
        row("report --output relative", {"report", "--output", "r.txt"}, "report", R"({"output":"/work/here/r.txt"})", "");
        row("report --output absolute", {"report", "--output=/tmp/r.txt"}, "report", R"({"output":"/tmp/r.txt"})", "");
        // An unknown word still gives a command carrying that name plus an error, which keeps it
        // apart from the no-command result that opens the window.
        row("a word that is no command", {"frobnicate"}, "frobnicate", "", "unknown command \"frobnicate\"");
    }
    void parsing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, name);
        QFETCH(QString, request);
        QFETCH(QString, error);
        QFETCH(bool, help);
        // The working directory is an argument, so the expected paths don't depend on where the
        // test runs.
        const std::optional<ControlCommand> command = controlCommand(arguments, QStringLiteral("/work/here"));
        if (name.isEmpty()) {
            QVERIFY(!command);
            return;
        }
        QVERIFY(command);
        QCOMPARE(command->name, name);
        QCOMPARE(command->help, help);
        if (help)
            return;
        if (error.isEmpty()) {
            QCOMPARE(command->error, QString());
            QCOMPARE(QString::fromUtf8(QJsonDocument(command->arguments).toJson(QJsonDocument::Compact)), request);
        } else {
            // Only a part of the message has to match, so the wording around it may change. The
            // full text is printed when the check fails.
            QVERIFY2(command->error.contains(error), qPrintable(command->error));
        }
    }

    void everyCommandHasHelp()
    {
        // The names come from the program itself, so a command added without its help text or its
        // summary line fails here with no edit to this test.
        for (const QString &name : controlCommandNames()) {
            const QString help = controlHelpText(name);
            QVERIFY2(help.startsWith(QStringLiteral("Usage: lumivane ") + name), qPrintable(help));
            QVERIFY(help.contains(QLatin1String("Exit status: 0")));
            QVERIFY(controlCommandsSummary().contains(QLatin1String("  ") + name));
        }
    }

    void humanLines_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("watch");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("printed");

        // The json delimiter is needed because the text contains a closing parenthesis followed by
        // a quote, which would end a plain raw string. The 3723 seconds are 1 hour, 2 minutes and
        // 3 seconds, printed as 01:02:03.
        const QByteArray connected = R"json({"version":1,"status":"Connected","location":"Germany","subServer":"Frankfurt 1",
            "publicIp":"10.7.0.2","connectedSeconds":3723,"download":"12.5","upload":"148.8","reconnecting":false,
            "guard":true,"failure":null,"dns":"DNS: through the VPN (systemd-resolved)"})json";
        QTest::newRow("status, connected") << "status" << false << QString::fromUtf8(connected)
                                           << "Connected\nLocation: Germany, Frankfurt 1\nPublic IP: 10.7.0.2\nTime: 01:02:03\n"
                                              "Speed: 12.5 KBp/s down, 148.8 KBp/s up\nKill switch: on\n"
                                              "DNS: through the VPN (systemd-resolved)\n";
        // Null fields drop their whole line, while the kill switch is printed even when it is off.
        QTest::newRow("status, disconnected with a failure")
            << "status" << false
            << R"({"status":"Disconnected","location":null,"subServer":null,"publicIp":null,"connectedSeconds":null,"guard":false,"failure":"The server refused."})"
            << "Disconnected\nKill switch: off\nLast failure: The server refused.\n";
        QTest::newRow("watch line, connected") << "status" << true << QString::fromUtf8(connected)
                                               << "Connected · Germany, Frankfurt 1 · IP 10.7.0.2 · 01:02:03 · kill switch on · "
                                                  "DNS: through the VPN (systemd-resolved)\n";
        // Keys that are absent are left out just like null ones: without subServer the place is
        // only "Germany".
        QTest::newRow("watch line, reconnecting")
            << "status" << true << R"({"status":"Connecting","reconnecting":true,"location":"Germany","guard":true})"
            << "Connecting (bringing the tunnel back) · Germany · kill switch on\n";
        QTest::newRow("connect") << "connect" << false << QString::fromUtf8(connected) << "Connected: Germany, Frankfurt 1\n";
        QTest::newRow("disconnect") << "disconnect" << false << R"({"status":"Disconnected","location":"Germany"})"
                                    << "Disconnected\n";
        QTest::newRow("locations")
            << "locations" << false
            << R"({"locations":[{"name":"Germany","subServers":[{"name":"Frankfurt 1","selected":false},{"name":"Frankfurt 2","selected":true}]},{"name":"Japan","subServers":[]}]})"
            << "Germany\n  Frankfurt 1\n* Frankfurt 2\nJapan\n";
        QTest::newRow("no locations") << "locations" << false << R"({"locations":[]})"
                                      << "No locations yet: the client has not loaded the server list.\n";
        // A parsed QJsonObject hands out its keys alphabetically, allowLan first, so the expected
        // order has to come from humanOutput itself. Names are padded to 16 characters: killSwitch
        // has 10 and gets 6 spaces.
        QTest::newRow("settings, the screen's order")
            << "settings" << false << R"({"settings":{"startAtLogin":false,"allowLan":true,"killSwitch":true}})"
            << "killSwitch      on\nallowLan        on\nstartAtLogin    off\n";
        QTest::newRow("signed in") << "account" << false << R"({"signedIn":true,"guest":false,"email":"a@example.org"})"
                                   << "Signed in as a@example.org\n";
        QTest::newRow("guest") << "account" << false << R"({"signedIn":false,"guest":true,"email":null})"
                               << "Guest session (nobody signed in; sign in from the window)\n";
        QTest::newRow("report") << "report" << false << R"({"path":"/tmp/r.txt"})"
                                << "Report written to /tmp/r.txt\nNothing was sent: read it, then attach it to your message to "
                                   "support.\n";
    }
    void humanLines()
    {
        QFETCH(QString, command);
        QFETCH(bool, watch);
        QFETCH(QString, output);
        QFETCH(QString, printed);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(output.toUtf8(), &error);
        // A parse failure gives a document that is no object, so a typo in a row shows up as the
        // parser's message and not as a puzzling text difference.
        QVERIFY2(document.isObject(), qPrintable(error.errorString()));
        QCOMPARE(humanOutput(command, document.object(), watch), printed);
    }

    void elapsed_data()
    {
        // Qt Test checks the type of each streamed value against its column, hence the qint64(...)
        // around the numbers below.
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00:00";
        QTest::newRow("one of each") << qint64(3661) << "01:01:01";
        // 360059 seconds are 100 hours and 59 seconds. Hours keep growing past 24 and may take
        // three digits.
        QTest::newRow("past a day, unwrapped") << qint64(100 * 3600 + 59) << "100:00:59";
        // Negative input is clamped to zero, so no minus sign reaches the output.
        QTest::newRow("a clock that went back") << qint64(-5) << "00:00:00";
    }
    void elapsed()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(elapsedText(seconds), text);
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
