/*
 * Runs external programs as coroutines, so the event loop goes on while they work. runTool() looks
 * a name up on the PATH that toolEnvironment() builds and hands the full path to runProcess(),
 * which feeds the input, waits up to the timeout and collects both outputs. Failures travel back
 * as fields of ProcessResult, and failureText() words them, with redactKeys() applied last.
 */
#include "system/system_tools.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>


namespace lumivane::tunneld {

QString ProcessResult::failureText() const
{
    if (!started)
        return QStringLiteral("could not be started");
    if (timedOut)
        return QStringLiteral("did not finish in time");
    // The last few lines of stderr say what went wrong.
    QStringList lines = QString::fromUtf8(err).split(u'\n', Qt::SkipEmptyParts);
    // Of five stderr lines the third to the fifth stay, joined with " / ".
    while (lines.size() > 3)
        lines.removeFirst();
    QString text = QStringLiteral("exit code %1").arg(exitCode);
    if (!lines.isEmpty())
        text += QStringLiteral(": ") + lines.join(QStringLiteral(" / "));
    return redactKeys(text);
}

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QProcessEnvironment environment,
                                      std::chrono::milliseconds timeout, QByteArray input)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // With no input, a program that reads stdin meets its end at once instead of waiting for data.
    if (input.isEmpty())
        process.setStandardInputFile(QProcess::nullDevice());
    ProcessResult result;
    result.started = co_await qCoro(process).start(program, arguments);
    if (!result.started)
        co_return result;
    if (!input.isEmpty()) {
        process.write(input);
        // Marks the end of the input; a program that reads to the end would otherwise wait until
        // the timeout.
        process.closeWriteChannel();
    }
    if (!co_await qCoro(process).waitForFinished(timeout)) {
        result.timedOut = true;
        process.kill();
        // The killed process is waited for here without blocking, because QProcess's destructor
        // would block on one still running.
        co_await qCoro(process).waitForFinished(std::chrono::seconds(2));
    }
    // After a crash or a kill exitCode() means nothing, so -1 keeps ok() false.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    co_return result;
}

QString redactKeys(QString text)
{
    // A key of 32 bytes is 256 bits: 42 base64 characters carry 252, the 43rd the last four, so
    // only 16 characters can stand there before the "=".
    static const QRegularExpression key(QStringLiteral("[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="));
    return text.replace(key, QStringLiteral("[redacted]"));
}

QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment env;
    const QString path = qEnvironmentVariable("PATH");
    env.insert(QStringLiteral("PATH"),
               path.isEmpty() ? QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin") : path);
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

QString findTool(const QString &name)
{
    return QStandardPaths::findExecutable(name, toolEnvironment().value(QStringLiteral("PATH")).split(u':'));
}

QCoro::Task<ProcessResult> runTool(QString name, QStringList arguments, std::chrono::milliseconds timeout, QByteArray input)
{
    const QString program = findTool(name);
    if (program.isEmpty())
        co_return ProcessResult{};
    co_return co_await runProcess(program, std::move(arguments), toolEnvironment(), timeout, std::move(input));
}

} // namespace lumivane::tunneld
