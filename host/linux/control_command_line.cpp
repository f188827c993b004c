/*
 * Turns a subcommand's arguments into a ControlCommand, and the running client's JSON answer into
 * text for a terminal. One table of commands drives the parsing, the help of each command and the
 * summary in the general help. On the way out, controlCommand finds the command's row, checks the
 * options against it and fills a JSON object of arguments, stopping at the first error. On the way
 * back, humanOutput picks a formatter by the command's name. Nothing here talks to the client, and
 * the table is the only state.
 */
#include "host/linux/control_command_line.h"

#include <QDir>
#include <QJsonArray>

namespace lumivane::host {
namespace {

// One row of the command table. Options are spelt with their dashes here, and lose them when they
// become keys of the arguments. A new entry in `flags` works at once; a new one in `valued` also
// needs a branch in controlCommand that stores its value.
struct CommandSpec
{
    const char *name;
    const char *synopsis; // after "lumivane NAME"
    // In lower case and without a full stop: the summary prints it as it is, the command's own
    // help capitalizes it and adds the stop.
    const char *summary;
    QStringList flags;   // without a value
    QStringList valued;  // followed by a value
    // More names than this are refused. Which argument each name becomes is decided by command
    // name at the end of controlCommand.
    int maxPositional;
    // Has to end with a line break, because the --help line follows directly.
    const char *details; // the help's body
};

// Built on the first call and kept until the program ends, so the pointers that specOf hands out
// stay valid. The order of the rows is the order in the help.
const QList<CommandSpec> &specs()
{
    // The default timeouts in these texts, 60 seconds for connect and 30 for disconnect, are
    // applied by waitMs in control_client.cpp; change both together.
    static const QList<CommandSpec> list{
        {"status", "[--json] [--watch]", "the connection: status, location, public IP, time, speeds",
         {QStringLiteral("--json"), QStringLiteral("--watch")}, {}, 0,
         "Shows what the home screen shows: the connection status, the location and sub-server, the public IP,\n"
         "the time connected, the two speed figures, whether the tunnel is being brought back, the kill\n"
         "switch, and where names are looked up (the Settings screen's DNS line). Answers at once from the\n"
         "running client; it never waits on the network.\n"
         "\n"
         "      --json        one JSON object (docs/status.schema.json)\n"
         "      --watch       one line (or one JSON object) now and at every change, until interrupted\n"},
        {"connect", "[LOCATION[/SUB-SERVER]] [--wait [--timeout S]] [--json]",
         "connect to a location by its name, or to the selected one",
         {QStringLiteral("--wait"), QStringLiteral("--json")}, {QStringLiteral("--timeout")}, 1,
         "Connects as the home screen does. LOCATION and SUB-SERVER are names as the server list shows them,\n"
         "in any case (\"lumivane locations\" lists them); a location alone takes its first sub-server.\n"
         "Without a name, connects to the selected location. Starts a client without a window when none runs.\n"
         "\n"
         "      --wait        return once \"Connected\", or once the connection has failed (exit 1)\n"
         "      --timeout S   with --wait: give up after S seconds (default 60)\n"
         "      --json        the status afterwards as JSON\n"},
        {"disconnect", "[--wait [--timeout S]] [--json]", "disconnect",
         {QStringLiteral("--wait"), QStringLiteral("--json")}, {QStringLiteral("--timeout")}, 0,
         "Disconnects without asking. Being disconnected already is not a failure.\n"
         "\n"
         "      --wait        return once \"Disconnected\"\n"
         "      --timeout S   with --wait: give up after S seconds (default 30)\n"
         "      --json        the status afterwards as JSON\n"},
        {"locations", "[--json]", "the locations and sub-servers as the server list shows them", {QStringLiteral("--json")},
         {}, 0,
         "Lists the catalogue as the server list shows it: each location, its sub-servers indented, the\n"
         "selected one marked with \"*\".\n"
         "\n"
         "      --json        one JSON object\n"},
        {"settings", "[NAME [VALUE]] [--json]", "show or change the switches of the Settings screen",
         {QStringLiteral("--json")}, {}, 2,
         "The five switches of the Settings screen: killSwitch, allowLan, connectOnStart, showTrayIcon,\n"
         "startAtLogin. Without NAME shows all; with NAME shows one; with VALUE (on or off) changes it at once\n"
         "and keeps it in ~/.config/lumivane/settings.json, as the Settings screen does.\n"
         "\n"
         "      --json        one JSON object\n"},
        {"account", "[--json]", "who is signed in (signing in stays in the window)", {QStringLiteral("--json")}, {}, 0,
         "Says whether someone is signed in with an account, or whether this is a guest session.\n"
         "Signing in and out is done in the window.\n"
         "\n"
         "      --json        one JSON object\n"},
        {"report", "[--output FILE] [--json]", "write a problem report to send to support",
         {QStringLiteral("--json")}, {QStringLiteral("--output")}, 0,
         "Writes one text file with what support asks for: versions, the client's log, the tunnel service's\n"
         "recent journal, the tunnel's state, routes, rules, firewall tables, DNS and the settings. Keys,\n"
         "tokens, passwords, e-mail addresses and public IP addresses are removed. Nothing is sent anywhere:\n"
         "read it, then attach it to your message.\n"
         "\n"
         "      --output FILE where to write it (default: a new file in ~/.local/state/lumivane/)\n"
         "      --json        the file's name as JSON\n"},
    };
    return list;
}

// The name must match exactly, case included; nullptr means that there is no such command.
const CommandSpec *specOf(const QString &name)
{
    for (const CommandSpec &spec : specs())
        if (name == QLatin1String(spec.name))
            return &spec;
    return nullptr;
}

// Starts with a semicolon because it is appended to an error message.
QString usageHint(const QString &command)
{
    return QStringLiteral("; see lumivane %1 --help").arg(command);
}

QString capitalized(QString line)
{
    // An empty line has no first character to write to.
    if (!line.isEmpty())
        line[0] = line[0].toUpper();
    return line;
}

// A missing key and a value that is not a string both give an empty string, which is why the
// formatters below only test for emptiness.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

QStringList controlCommandNames()
{
    QStringList names;
    for (const CommandSpec &spec : specs())
        names << QLatin1String(spec.name);
    return names;
}

// Expects the arguments without the program's name: the first one is the command. `json` and
// `watch` are set only at the very end, so a command returned early, with `help` or an error, does
// not carry them.
std::optional<ControlCommand> controlCommand(const QStringList &arguments, const QString &workingDirectory)
{
    // No result, as opposed to a result with an error, means that the line holds no subcommand at
    // all, as with "lumivane --headless".
    if (arguments.isEmpty() || arguments.first().startsWith(QLatin1Char('-')))
        return std::nullopt;
    ControlCommand command;
    command.name = arguments.first();
    const CommandSpec *spec = specOf(command.name);
    if (!spec) {
        // Points to the general help, since an unknown name has no help of its own. This comes
        // before the search for --help, so "lumivane nonsense --help" is still an error.
        command.error = QStringLiteral("unknown command \"%1\"; see lumivane --help").arg(command.name);
        return command;
    }
    // Asking for help is never a usage error, whatever else is on the line.
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != QLatin1String("--"); ++i)
        if (arguments[i] == QLatin1String("--help") || arguments[i] == QLatin1String("-h")) {
            command.help = true;
            return command;
        }
    QStringList positional;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // A lone "-" counts as a name, and so does everything after "--", even when it starts with
        // a dash.
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            positional << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString flag = argument;
        std::optional<QString> value;
        // Splits at the first "=" only: "--output=a=b" gives the value "a=b". "--timeout=" gives
        // an empty value, not a missing one, so it does not take the next argument and fails the
        // number check instead.
        if (const qsizetype equals = argument.indexOf(QLatin1Char('=')); equals > 0) {
            flag = argument.left(equals);
            value = argument.mid(equals + 1);
        }
        // A switch with a value, such as "--json=1", does not match here and is refused just
        // below.
        if (spec->flags.contains(flag) && !value) {
            // Without its dashes the flag is the key the rest of the program reads: "--wait"
            // becomes "wait".
            command.arguments.insert(flag.mid(2), true);
            continue;
        }
        if (!spec->valued.contains(flag)) {
            command.error = QStringLiteral("%1 does not take %2").arg(command.name, flag) + usageHint(command.name);
            return command;
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                command.error = QStringLiteral("%1 needs a value").arg(flag) + usageHint(command.name);
                return command;
            }
            // Takes the next argument whatever it looks like and steps over it: in "--timeout
            // --json" the value is "--json", which is then refused as a number.
            value = arguments[++i];
        }
        if (flag == QLatin1String("--timeout")) {
            bool ok = false;
            const double seconds = value->toDouble(&ok);
            // The upper limit is one day. waitMs turns the seconds into milliseconds in an int,
            // and the limit fits: 86400 * 1000 + 15000 = 86415000.
            if (!ok || seconds <= 0 || seconds > 24 * 3600) {
                command.error = QStringLiteral("--timeout needs a number of seconds above 0, not \"%1\"").arg(*value);
                return command;
            }
            // Inserting replaces an earlier value, so the last of several --timeout options
            // counts, though each one is checked.
            command.arguments.insert(QStringLiteral("timeout"), seconds);
        } else if (flag == QLatin1String("--output")) {
            if (value->isEmpty()) {
                command.error = QStringLiteral("--output needs a file name") + usageHint(command.name);
                return command;
            }
            // Made absolute here because the path travels to another process, whose working
            // directory may differ: "r.txt" given in /tmp is sent as /tmp/r.txt.
            command.arguments.insert(QStringLiteral("output"), QDir(workingDirectory).absoluteFilePath(*value));
        }
    }
    // The message names the first surplus one: "settings killSwitch on off" has room for two
    // names, so it complains about "off", at index 2.
    if (positional.size() > spec->maxPositional) {
        command.error = QStringLiteral("%1 takes %2, not \"%3\"")
                            .arg(command.name,
                                 spec->maxPositional == 0 ? QStringLiteral("no names") : QString::fromLatin1(spec->synopsis),
                                 positional.at(spec->maxPositional)) +
                        usageHint(command.name);
        return command;
    }
    // Can only be checked after the loop, as --wait may come after --timeout on the line.
    if (command.arguments.contains(QStringLiteral("timeout")) && !command.arguments.contains(QStringLiteral("wait"))) {
        command.error = QStringLiteral("--timeout goes with --wait") + usageHint(command.name);
        return command;
    }
    if (command.name == QLatin1String("connect") && !positional.isEmpty()) {
        // Catches connect "" and a name of blanks, as a script with an unset variable would pass.
        // Only the test trims; the name is sent as it was typed.
        if (positional.first().trimmed().isEmpty()) {
            command.error = QStringLiteral("the location's name is empty") + usageHint(command.name);
            return command;
        }
        command.arguments.insert(QStringLiteral("target"), positional.first());
    }
    // Neither the switch's name nor the on/off value is checked here; both are sent as typed.
    if (command.name == QLatin1String("settings")) {
        if (!positional.isEmpty())
            command.arguments.insert(QStringLiteral("name"), positional.at(0));
        if (positional.size() > 1)
            command.arguments.insert(QStringLiteral("value"), positional.at(1));
    }
    // Both stay in the arguments too, so the client receives them with the request. For a command
    // whose row lacks the flag they are false.
    command.json = command.arguments.value(QStringLiteral("json")).toBool();
    command.watch = command.arguments.value(QStringLiteral("watch")).toBool();
    return command;
}

QString controlHelpText(const QString &command)
{
    const CommandSpec *spec = specOf(command);
    if (!spec)
        return {};
    // The four texts are put in by a single arg() call, so a percent sign in one of them would not
    // be taken for a placeholder.
    return QStringLiteral("Usage: lumivane %1 %2\n%3.\n\n%4"
                          "  -h, --help        show this help and exit\n"
                          "\n"
                          "Exit status: 0 success (being disconnected is not a failure), 1 the command failed,\n"
                          "2 the command line is wrong, 3 no Lumivane client runs.\n")
        .arg(QLatin1String(spec->name), QLatin1String(spec->synopsis), capitalized(QString::fromUtf8(spec->summary)),
             QString::fromUtf8(spec->details));
}

QString controlCommandsSummary()
{
    QString summary = QStringLiteral("Commands (each talks to the running client; \"lumivane COMMAND --help\" says more):\n");
    // The longest name, "disconnect", has 10 letters and leaves two blanks; one of 12 or more
    // would run into its summary.
    for (const CommandSpec &spec : specs())
        summary += QStringLiteral("  %1%2\n").arg(QString::fromLatin1(spec.name).leftJustified(12), QString::fromUtf8(spec.summary));
    return summary;
}

// Hours are not folded into days and may outgrow two digits: 3725 gives 01:02:05, 360000 gives
// 100:00:00. A negative time counts as zero.
QString elapsedText(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

namespace {

// "Location, Sub-server", or just the one that is there without a stray comma; empty when both are
// missing.
QString place(const QJsonObject &status)
{
    QStringList parts;
    for (const char *key : {"location", "subServer"})
        if (const QString part = text(status, key); !part.isEmpty())
            parts << part;
    return parts.join(QStringLiteral(", "));
}

// The one-line form for --watch. Fields that are missing drop out together with their separator;
// the status and the kill switch are always there, so the shortest line is like "Disconnected ·
// kill switch off".
QString statusLine(const QJsonObject &status)
{
    QStringList parts{text(status, "status")};
    if (status.value(QLatin1String("reconnecting")).toBool())
        parts.first() += QStringLiteral(" (bringing the tunnel back)");
    if (const QString where = place(status); !where.isEmpty())
        parts << where;
    if (const QString ip = text(status, "publicIp"); !ip.isEmpty())
        parts << QStringLiteral("IP ") + ip;
    // Tests for a number, not for a value above zero: a connection made just now shows 00:00:00,
    // while a missing or null time shows nothing.
    if (status.value(QLatin1String("connectedSeconds")).isDouble())
        parts << elapsedText(status.value(QLatin1String("connectedSeconds")).toInteger());
    parts << (status.value(QLatin1String("guard")).toBool() ? QStringLiteral("kill switch on") : QStringLiteral("kill switch off"));
    if (const QString dns = text(status, "dns"); !dns.isEmpty())
        parts << dns;
    return parts.join(QStringLiteral(" · ")) + QLatin1Char('\n');
}

// The form with one field a line, for a single status. It adds the speeds and the last failure,
// which the watch line leaves out.
QString statusText(const QJsonObject &status)
{
    QString out = text(status, "status");
    if (status.value(QLatin1String("reconnecting")).toBool())
        out += QStringLiteral(" (bringing the tunnel back)");
    out += QLatin1Char('\n');
    if (const QString where = place(status); !where.isEmpty())
        out += QStringLiteral("Location: ") + where + QLatin1Char('\n');
    if (const QString ip = text(status, "publicIp"); !ip.isEmpty())
        out += QStringLiteral("Public IP: ") + ip + QLatin1Char('\n');
    if (status.value(QLatin1String("connectedSeconds")).isDouble())
        out += QStringLiteral("Time: ") + elapsedText(status.value(QLatin1String("connectedSeconds")).toInteger()) +
               QLatin1Char('\n');
    // Shown in every state but "Disconnected", so also while connecting. The two figures are read
    // as strings; as JSON numbers they would come out blank.
    if (status.value(QLatin1String("status")).toString() != QLatin1String("Disconnected"))
        out += QStringLiteral("Speed: %1 KBp/s down, %2 KBp/s up\n").arg(text(status, "download"), text(status, "upload"));
    out += QStringLiteral("Kill switch: %1\n").arg(status.value(QLatin1String("guard")).toBool() ? QStringLiteral("on") : QStringLiteral("off"));
    if (const QString dns = text(status, "dns"); !dns.isEmpty())
        out += dns + QLatin1Char('\n');
    if (const QString failure = text(status, "failure"); !failure.isEmpty())
        out += QStringLiteral("Last failure: ") + failure + QLatin1Char('\n');
    return out;
}

QString locationsText(const QJsonObject &output)
{
    QString out;
    const QJsonArray locations = output.value(QLatin1String("locations")).toArray();
    if (locations.isEmpty())
        return QStringLiteral("No locations yet: the client has not loaded the server list.\n");
    for (const QJsonValue &value : locations) {
        const QJsonObject location = value.toObject();
        out += text(location, "name") + QLatin1Char('\n');
        for (const QJsonValue &sub : location.value(QLatin1String("subServers")).toArray()) {
            const QJsonObject subServer = sub.toObject();
            // Both prefixes are two characters wide, which keeps the names in line under their
            // location.
            out += (subServer.value(QLatin1String("selected")).toBool() ? QStringLiteral("* ") : QStringLiteral("  ")) +
                   text(subServer, "name") + QLatin1Char('\n');
        }
    }
    return out;
}

QString settingsText(const QJsonObject &output)
{
    QString out;
    const QJsonObject settings = output.value(QLatin1String("settings")).toObject();
    // In the Settings screen's order (a JSON object has none of its own here).
    QStringList names{QStringLiteral("killSwitch"), QStringLiteral("allowLan"), QStringLiteral("connectOnStart"),
                      QStringLiteral("showTrayIcon"), QStringLiteral("startAtLogin")};
    // Switches that the list above does not know go to the end, so one the client adds is still
    // shown.
    for (const QString &name : settings.keys())
        if (!names.contains(name))
            names << name;
    // An answer that holds a single switch gives a single line, as the missing ones are skipped.
    // The width of 15 fits "connectOnStart", which has 14 letters.
    for (const QString &name : names)
        if (settings.contains(name))
            out += QStringLiteral("%1 %2\n").arg(name.leftJustified(15), settings.value(name).toBool() ? QStringLiteral("on") : QStringLiteral("off"));
    return out;
}

// signedIn is looked at first and wins over guest; with neither set, nobody is signed in.
QString accountText(const QJsonObject &output)
{
    if (output.value(QLatin1String("signedIn")).toBool())
        return QStringLiteral("Signed in as %1\n").arg(text(output, "email"));
    if (output.value(QLatin1String("guest")).toBool())
        return QStringLiteral("Guest session (nobody signed in; sign in from the window)\n");
    return QStringLiteral("Nobody is signed in (sign in from the window)\n");
}

} // namespace

// Called for answers that are not wanted as JSON. Only status has a separate form for `watch`.
QString humanOutput(const QString &command, const QJsonObject &output, bool watch)
{
    if (command == QLatin1String("status"))
        return watch ? statusLine(output) : statusText(output);
    if (command == QLatin1String("connect") || command == QLatin1String("disconnect")) {
        const QString where = place(output);
        const QString status = text(output, "status");
        // Any other status is printed alone, even when the answer names a place.
        if (status == QLatin1String("Connected") || status == QLatin1String("Connecting"))
            return status + (where.isEmpty() ? QString() : QStringLiteral(": ") + where) + QLatin1Char('\n');
        return status + QLatin1Char('\n');
    }
    if (command == QLatin1String("locations"))
        return locationsText(output);
    if (command == QLatin1String("settings"))
        return settingsText(output);
    if (command == QLatin1String("account"))
        return accountText(output);
    if (command == QLatin1String("report"))
        return QStringLiteral("Report written to %1\nNothing was sent: read it, then attach it to your message to support.\n")
            .arg(text(output, "path"));
    // Every command in the table has its branch above. A new row needs one too, or its answer
    // prints nothing unless --json is given.
    return {};
}

} // namespace lumivane::host
