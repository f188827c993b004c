#include "host/linux/control_client.h"

#include "host/linux/single_instance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace lumivane::host {
namespace {

// A command that is not a wait answers within this from a client that is up; a client still
// starting gets the same time to begin listening.
constexpr int kAnswerMs = 15000;
constexpr int kStartMs = 20000;

void printError(const QString &line)
{
    std::fprintf(stderr, "lumivane: %s\n", qPrintable(line));
}

void print(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout); // a watch feeds a status bar line by line
}

// Connected to the running client, trying for `limit` while one is starting up.
bool reach(QLocalSocket &socket, const SingleInstance &instance, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    for (;;) {
        socket.connectToServer(instance.socketPath());
        if (socket.waitForConnected(1000))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

bool startHeadless()
{
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments({QStringLiteral("--headless")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

int waitMs(const ControlCommand &command)
{
    if (command.watch)
        return -1;
    if (!command.arguments.value(QStringLiteral("wait")).toBool())
        return kAnswerMs;
    const double fallback = command.name == QLatin1String("connect") ? 60 : 30;
    return int(command.arguments.value(QStringLiteral("timeout")).toDouble(fallback) * 1000) + kAnswerMs;
}

} // namespace

int runControlCommand(const ControlCommand &command, SingleInstance &instance)
{
    if (command.help) {
        print(controlHelpText(command.name));
        return kExitSuccess;
    }
    if (!command.error.isEmpty()) {
        printError(command.error);
        return kExitUsage;
    }
    QLocalSocket socket;
    socket.connectToServer(instance.socketPath());
    if (!socket.waitForConnected(1000)) {
        if (instance.isHeldByAnother()) {
            if (!reach(socket, instance, kStartMs)) {
                printError(QStringLiteral("Lumivane is running but does not answer at %1; quit it and start it again")
                               .arg(instance.socketPath()));
                return kExitFailure;
            }
        } else if (command.name == QLatin1String("connect")) {
            if (!startHeadless() || !reach(socket, instance, kStartMs)) {
                printError(QStringLiteral("no client was running, and one without a window did not start; try lumivane --headless"));
                return kExitFailure;
            }
            printError(QStringLiteral("no client was running: started one without a window (lumivane --headless)"));
        } else {
            printError(QStringLiteral("Lumivane is not running; start it (lumivane, or lumivane --headless) and try again"));
            return kExitNoClient;
        }
    }

    const QJsonObject request{{QStringLiteral("command"), command.name}, {QStringLiteral("arguments"), command.arguments}};
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.waitForBytesWritten(1000);

    const int limitMs = waitMs(command);
    const QDeadlineTimer deadline = limitMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limitMs);
    QByteArray buffer;
    for (;;) {
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QJsonObject answer = QJsonDocument::fromJson(buffer.left(end)).object();
            buffer.remove(0, end + 1);
            // A failure's one line says it all; its status is for scripts that asked for JSON.
            const bool failed = answer.value(QLatin1String("final")).toBool() && answer.value(QLatin1String("exitCode")).toInt() != 0;
            if (const QString output = answer.value(QLatin1String("output")).toString(); !output.isEmpty() && (command.json || !failed))
                print(command.json ? output + QLatin1Char('\n')
                                   : humanOutput(command.name, QJsonDocument::fromJson(output.toUtf8()).object(), command.watch));
            if (const QString error = answer.value(QLatin1String("error")).toString(); !error.isEmpty())
                printError(error);
            if (answer.value(QLatin1String("final")).toBool())
                return answer.value(QLatin1String("exitCode")).toInt(kExitFailure);
        }
        const int slice = deadline.isForever() ? 60000 : int(std::clamp<qint64>(deadline.remainingTime(), 1, 60000));
        const bool more = socket.waitForReadyRead(slice);
        buffer += socket.readAll(); // also what a peer that has closed left behind
        if (more || buffer.contains('\n'))
            continue;
        if (socket.state() != QLocalSocket::ConnectedState) {
            printError(QStringLiteral("the client ended before it answered"));
            return kExitFailure;
        }
        if (deadline.hasExpired()) {
            printError(QStringLiteral("the client did not answer in time"));
            return kExitFailure;
        }
    }
}

int runControlCommandLine(int argc, char **argv, const ControlCommand &command)
{
    if (command.help || !command.error.isEmpty()) {
        SingleInstance none{QString(), QString()}; // help and usage errors need no client
        return runControlCommand(command, none);
    }
    // Standard error carries one line per failure, for scripts: Qt's own remarks on the user's
    // folders (a session without XDG_RUNTIME_DIR) stay out of it; it still finds the same folder.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths:")))
            return;
        std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    QCoreApplication::setApplicationName(QStringLiteral("lumivane"));
    const QCoreApplication application(argc, argv); // for the standard paths and the socket
    SingleInstance instance(SingleInstance::defaultFolder(), SingleInstance::defaultKey());
    return runControlCommand(command, instance);
}

} // namespace lumivane::host
