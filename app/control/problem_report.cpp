/*
 * Collects what support needs to judge a connection problem into one text and writes it to a file.
 * `makeProblemReport` awaits `problemReportText`, passes the result through `redactReport` and
 * saves it. The text is built section by section from the client's own state, the output of system
 * tools and the logs, with the tools run one after another. A tool or file that cannot be read
 * leaves a line saying so in its section, and the report goes on.
 */
#include "app/control/problem_report.h"

#include "app/control/report_redaction.h"
#include "app/control/status_tracker.h"
#include "app/core/debug_log.h"
#include "app/core/settings.h"

#include <QCoroProcess>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>

namespace lumivane {
namespace {

// Each tool gets this long; one that hangs (a journal on a slow disk) does not hold the report.
constexpr int kToolMs = 5000;
// The newest lines of the client's log: enough for the last few connections.
constexpr int kLogLines = 1500;

// Both values are filled in by one `arg` call, so a "%1" or "%2" inside a tool's output stays as
// it is; two chained calls would replace it. A body of blanks only shows as "(empty)".
QString section(const QString &title, const QString &body)
{
    QString text = body.trimmed();
    return QStringLiteral("\n== %1\n%2\n").arg(title, text.isEmpty() ? QStringLiteral("(empty)") : text);
}

// The arguments stay a list up to `QProcess`, with no shell in between, so they need no quoting.
struct ToolCall
{
    QString program;
    QStringList arguments;
};

// The calls run in list order and their outputs are joined under the one title.
struct ToolSection
{
    QString title;
    QList<ToolCall> calls;
};

// What the tools tell about the tunnel and the routing. Counters and MTU need no privileges;
// handshakes and endpoints need root (wg), and say so when refused.
QList<ToolSection> toolSections()
{
    const auto ip = [](std::initializer_list<const char *> words) {
        QStringList arguments;
        for (const char *word : words)
            arguments << QString::fromLatin1(word);
        return ToolCall{QStringLiteral("ip"), arguments};
    };
    return {
        {QStringLiteral("Tunnel (handshakes, endpoints, counters, MTU)"),
         {ip({"-statistics", "-details", "link", "show", "type", "wireguard"}),
          ip({"-statistics", "-details", "link", "show", "type", "tun"}),
          {QStringLiteral("wg"), {QStringLiteral("show"), QStringLiteral("all")}},
          {QStringLiteral("wg"), {QStringLiteral("show"), QStringLiteral("all"), QStringLiteral("latest-handshakes")}}}},
        {QStringLiteral("Rules and routes"),
         {ip({"-4", "rule", "show"}), ip({"-6", "rule", "show"}), ip({"-4", "route", "show", "table", "all"}),
          ip({"-6", "route", "show", "table", "all"})}},
    };
}

// A tool's output, or one line saying why there is none (not installed, refused, too slow).
QCoro::Task<QString> tool(ToolCall call)
{
    // `call` is taken by value and lives in the coroutine's frame, so these references stay valid
    // across the awaits below.
    const QString &program = call.program;
    const QStringList &arguments = call.arguments;
    // Looks in the PATH first, then in the system folders, which an ordinary user's PATH may lack
    // although tools such as `wg` and `nft` are often installed there.
    const QString found = QStandardPaths::findExecutable(program).isEmpty()
                              ? QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                              : QStandardPaths::findExecutable(program);
    // For the reader only: it heads the output in each outcome, so the report shows what was asked
    // even when nothing came back.
    const QString command = QStringLiteral("$ ") + program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QLatin1Char('\n');
    if (found.isEmpty())
        co_return command + QStringLiteral("(%1 is not installed)").arg(program);
    QProcess process;
    // A refusal is usually written to standard error; merging the channels puts it in the report
    // next to the normal output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Keeps the tools' messages untranslated, so reports read the same whatever the user's
    // language.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    // A tool that asks for input gets end of file at once instead of waiting for an answer until
    // the time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    auto running = qCoro(process);
    co_await running.start(found, arguments);
    if (process.state() == QProcess::NotRunning)
        co_return command + QStringLiteral("(%1 did not start: %2)").arg(program, process.errorString());
    const bool finished = co_await running.waitForFinished(std::chrono::milliseconds(kToolMs));
    if (!finished) {
        // What the tool printed before it was stopped is kept. The short wait lets the killed
        // process end before its output is read and the object destroyed; unlike the awaits, it
        // blocks, for at most one second.
        process.kill();
        process.waitForFinished(1000);
        co_return command + QString::fromUtf8(process.readAll()) + QStringLiteral("\n(%1 took too long)").arg(program);
    }
    QString output = QString::fromUtf8(process.readAll());
    // A failing tool keeps its output and gets the status added, since the output often holds the
    // reason, such as a lack of privileges.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        output += QStringLiteral("\n(exit status %1)").arg(process.exitCode());
    co_return command + output;
}

// A file that cannot be opened gives one line with the reason instead of an error to handle. A
// limit of zero or less means the whole file.
QString fileText(const QString &path, int lastLines = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(%1: %2)").arg(path, file.errorString());
    QString text = QString::fromUtf8(file.readAll());
    if (lastLines > 0) {
        // A closing newline yields an empty last item, which counts as a line. A log of 2000 lines
        // splits into 2001 items; with a limit of 1500 the cut starts at item 501 and keeps 1499
        // lines of text and the empty one.
        QStringList lines = text.split(QLatin1Char('\n'));
        if (lines.size() > lastLines)
            text = QStringLiteral("(the last %1 lines)\n").arg(lastLines) + lines.mid(lines.size() - lastLines).join(QLatin1Char('\n'));
    }
    return text;
}

// Lists the settings in force in this process by hand, so a new setting appears here only once it
// is added. One that holds a secret has to go through `secret`.
QString settingsText()
{
    const Settings &s = settings();
    const auto yesNo = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // Tells set from not set without showing the value, as a missing token or key can itself be
    // the cause of a problem.
    const auto secret = [](const QString &value) { return value.isEmpty() ? QStringLiteral("(not set)") : QStringLiteral("[redacted]"); };
    QStringList lines{
        QStringLiteral("backendBaseUrl: ") + s.backendBaseUrl,
        QStringLiteral("fallbackApiToken: ") + secret(s.fallbackApiToken),
        QStringLiteral("fallbackNodeDomain: ") + s.fallbackNodeDomain,
        QStringLiteral("nodeApiToken: ") + secret(s.nodeApiToken),
        QStringLiteral("fallbackPrivateKey: ") + secret(s.fallbackPrivateKey),
        QStringLiteral("fallbackPeerPublicKey: ") + s.fallbackPeerPublicKey,
        QStringLiteral("speedProbeUrl: ") + s.speedProbeUrl,
        QStringLiteral("publicIpServiceUrl: ") + s.publicIpServiceUrl,
        QStringLiteral("guestEmail: ") + s.guestEmail,
        QStringLiteral("sharedClientPassword: ") + secret(s.sharedClientPassword),
        QStringLiteral("additionalCaCertificates: ") + s.additionalCaCertificates.join(QStringLiteral(", ")),
        QStringLiteral("showTrayIcon: ") + yesNo(s.showTrayIcon),
        QStringLiteral("startAtLogin: ") + yesNo(s.startAtLogin),
        QStringLiteral("killSwitch: ") + s.killSwitch,
        QStringLiteral("allowLan: ") + yesNo(s.allowLan),
        QStringLiteral("connectOnStart: ") + yesNo(s.connectOnStart),
        QStringLiteral("user settings file: ") + userSettingsFilePath(),
        QStringLiteral("LUMIVANE_SETTINGS: ") + qEnvironmentVariable("LUMIVANE_SETTINGS", QStringLiteral("(not set)")),
    };
    return lines.join(QLatin1Char('\n'));
}

// Puts the report beside the client's log. The time in the name is UTC, like the one in the
// report's heading: 14:07:09 UTC ends the name in "-140709.txt".
QString defaultReportPath()
{
    const QString folder = QFileInfo(debugLogFilePath()).absolutePath();
    return QDir(folder).filePath(QStringLiteral("lumivane-report-%1.txt")
                                     .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
}

} // namespace

// The text returned here still holds what the tools and logs printed; the marks its heading speaks
// of are put in by `redactReport`, which `makeProblemReport` calls. Another caller has to do the
// same before passing the text on.
QCoro::Task<QString> problemReportText()
{
    QString text = QStringLiteral("Lumivane problem report, made %1\n"
                                  "Nothing in this file was sent anywhere. Keys, tokens, passwords, e-mail addresses and public\n"
                                  "IP addresses were replaced by marks in [brackets].\n")
                       .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    // The doubled backslash hands `dpkg-query` a literal \n, which it turns into the line break
    // itself.
    const ToolCall packageQuery{QStringLiteral("dpkg-query"),
                                {QStringLiteral("-W"), QStringLiteral("-f=${Version}\\n"), QStringLiteral("lumivane-tunneld")}};
    const QString daemonVersion = co_await tool(packageQuery);
    text += section(QStringLiteral("Versions"),
                    QStringLiteral("client: %1\nQt: %2\nkernel: %3 %4\ndistribution: %5\ntunnel service package:\n%6")
                        .arg(QStringLiteral(LUMIVANE_APP_VERSION), QString::fromLatin1(qVersion()), QSysInfo::kernelType(),
                             QSysInfo::kernelVersion(), QSysInfo::prettyProductName(), daemonVersion));
    text += section(QStringLiteral("Connection (as lumivane status shows it)"),
                    QString::fromStdString(StatusTracker::instance()->snapshot().dump(2)));
    text += section(QStringLiteral("Settings (secrets removed)"), settingsText());

    for (const ToolSection &part : toolSections()) {
        QStringList outputs;
        for (const ToolCall &call : part.calls) {
            const QString output = co_await tool(call);
            outputs << output;
        }
        text += section(part.title, outputs.join(QLatin1Char('\n')));
    }

    // Only our firewall tables: the service's names all begin with "lumivane".
    const ToolCall listTables{QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("tables")}};
    // The answer serves twice: it is shown as it is and also searched for the tables to list in
    // full.
    const QString tables = co_await tool(listTables);
    QStringList firewall{tables};
    for (const QString &line : tables.split(QLatin1Char('\n'))) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A line such as "table inet lumivane" has three words: the keyword, the family and the
        // name. The heading "$ nft list tables" has four and is skipped, and so is "(exit status
        // 1)", which has three but does not start with "table". If the listing was refused, the
        // section holds just that refusal.
        if (words.size() != 3 || words[0] != QLatin1String("table") || !words[2].startsWith(QLatin1String("lumivane")))
            continue;
        // The family has to go along with the name, because nftables allows the same table name in
        // several families.
        const ToolCall listTable{QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), words[1], words[2]}};
        const QString table = co_await tool(listTable);
        firewall << table;
    }
    text += section(QStringLiteral("Firewall tables of the tunnel service"), firewall.join(QLatin1Char('\n')));

    const ToolCall resolved{QStringLiteral("resolvectl"), {QStringLiteral("status"), QStringLiteral("--no-pager")}};
    const QString resolvedState = co_await tool(resolved);
    // The file is read directly; the "$ cat" line only gives it the same look as the tool outputs
    // around it.
    text += section(QStringLiteral("DNS"), QStringLiteral("$ cat /etc/resolv.conf\n") + fileText(QStringLiteral("/etc/resolv.conf")) +
                                               QLatin1Char('\n') + resolvedState);

    const ToolCall journal{QStringLiteral("journalctl"), {QStringLiteral("--unit=lumivane-tunneld"), QStringLiteral("--lines=300"),
                                                          QStringLiteral("--no-pager"), QStringLiteral("--output=short-iso")}};
    const QString journalText = co_await tool(journal);
    text += section(QStringLiteral("Tunnel service journal (recent)"), journalText);
    // Only this file is cut to its newest lines here; the journal's limit is passed to
    // `journalctl` itself.
    text += section(QStringLiteral("Client log (%1)").arg(debugLogFilePath()), fileText(debugLogFilePath(), kLogLines));
    co_return text;
}

// The result carries the path in both cases, and an empty `error` means the file was written.
// `path` is taken by value, as it may be replaced by the default and is needed after the await.
QCoro::Task<ProblemReport> makeProblemReport(QString path)
{
    if (path.isEmpty())
        path = defaultReportPath();
    // Redacts the whole text in one go before the file is opened, so sections added to the report
    // later are covered by the same step.
    const QString text = redactReport(co_await problemReportText());
    // The result is not looked at: if the folder could not be made, opening the file fails and
    // gives the reason.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // `QSaveFile` writes to a temporary file and puts it in place on commit, so an earlier report
    // at this path survives a failed write.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        co_return ProblemReport{path, QStringLiteral("cannot write %1: %2").arg(path, file.errorString())};
    }
    // Set before the first byte is written, so the content is not readable by other users in the
    // meantime.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A failed write is remembered by `QSaveFile` and makes `commit` return false, so a full disk
    // is reported below.
    file.write(text.toUtf8());
    if (!file.commit())
        co_return ProblemReport{path, QStringLiteral("cannot write %1: %2").arg(path, file.errorString())};
    debugLog(QStringLiteral("✅ Problem report written to ") + path);
    co_return ProblemReport{path, {}};
}

} // namespace lumivane
