#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumivane::host {

// Exit codes of the subcommands: scripts tell these apart.
enum ControlExit : int {
    kExitSuccess = 0,
    kExitFailure = 1,   // the command ran and reports why it did not succeed
    kExitUsage = 2,     // the command line itself is wrong
    kExitNoClient = 3,  // no client runs, and the command needs one
};

// One subcommand of `lumivane`, as the running client receives it.
struct ControlCommand
{
    QString name;          // "status", "connect", ...
    QJsonObject arguments; // what the client acts on ("target", "wait", "timeout", "name", "value", "output")
    bool json = false;     // print the JSON form
    bool watch = false;    // status: one line per change until interrupted
    bool help = false;     // print this command's help and do nothing else
    QString error;         // a usage error (exit 2): one line saying what is wrong
};

// Nothing when the first argument names no subcommand (the program then runs its window); a
// command with `error` set when it is a subcommand used wrongly, or a word that is none.
// `workingDirectory` makes a relative report file name absolute: the client runs elsewhere.
std::optional<ControlCommand> controlCommand(const QStringList &arguments, const QString &workingDirectory);

QStringList controlCommandNames();
// The help of one subcommand ("lumivane status --help").
QString controlHelpText(const QString &command);
// The part of "lumivane --help" that lists the subcommands.
QString controlCommandsSummary();

// What a command prints without --json: short, stable lines (a watch: one line per event).
QString humanOutput(const QString &command, const QJsonObject &output, bool watch = false);

// "01:02:03" for 3723 seconds; hours are not wrapped at 24.
QString elapsedText(qint64 seconds);

} // namespace lumivane::host
