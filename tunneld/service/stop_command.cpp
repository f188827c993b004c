#include "service/stop_command.h"

#include "service/protocol.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

#include <cstdio>
#include <optional>

namespace lumivane::tunneld {

namespace {
namespace p = protocol;

int say(FILE *stream, const QString &text, int exitCode)
{
    std::fprintf(stream, "lumivane-tunneld: %s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
    return exitCode;
}

QString textOf(const p::Json &answer, const char *key)
{
    const auto value = answer.find(key);
    return value != answer.end() && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

// The answer to request `id` on the socket (or one with no id: the daemon could not read it),
// past any stage events; nothing when the connection closed or the deadline passed first, and
// `why` says which.
std::optional<p::Json> answerTo(QLocalSocket &socket, int id, const QDeadlineTimer &deadline, QString *why)
{
    QByteArray buffer;
    for (;;) {
        for (qsizetype newline = buffer.indexOf('\n'); newline >= 0; newline = buffer.indexOf('\n')) {
            const QByteArray line = buffer.left(newline);
            buffer.remove(0, newline + 1);
            const p::Json answer = p::Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
            if (!answer.is_object() || answer.contains("event"))
                continue;
            if (answer.value("id", p::Json()) == id || answer.value("id", p::Json()).is_null())
                return answer;
        }
        if (socket.state() != QLocalSocket::ConnectedState && !socket.bytesAvailable()) {
            *why = QStringLiteral("the tunnel service closed the connection before it answered");
            return std::nullopt;
        }
        if (deadline.hasExpired()) {
            *why = QStringLiteral("the tunnel service did not answer in time");
            return std::nullopt;
        }
        if (socket.bytesAvailable() || socket.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000))))
            buffer += socket.readAll();
    }
}

// Asks the daemon anew for its stage: true only when it answers that no tunnel is up.
bool tunnelIsDown(const QString &socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000))
        return false;
    constexpr int kId = 2;
    p::Json request = p::Json::object();
    request["id"] = kId;
    request["op"] = p::kOpCurrentStage;
    socket.write(p::encodeLine(request));
    QString why;
    const std::optional<p::Json> answer = answerTo(socket, kId, QDeadlineTimer(10000), &why);
    return answer && answer->value("ok", false) && textOf(*answer, "stage") == QLatin1String("disconnected");
}
} // namespace

int stopTunnelThroughSocket(const QString &socketPath, std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000)) {
        // No socket, or one left by a daemon that is gone: no daemon holds a tunnel up.
        if (socket.error() == QLocalSocket::ServerNotFoundError || socket.error() == QLocalSocket::ConnectionRefusedError)
            return say(stdout, QStringLiteral("no tunnel service listens on %1; nothing to stop").arg(socketPath), 0);
        return say(stderr, QStringLiteral("cannot reach the tunnel service at %1: %2").arg(socketPath, socket.errorString()), 1);
    }
    constexpr int kId = 1;
    p::Json request = p::Json::object();
    request["id"] = kId;
    request["op"] = p::kOpStop;
    socket.write(p::encodeLine(request));

    // A stop is always let in, ahead of waiting starts; it may still wait for a step in progress.
    QString problem;
    if (const std::optional<p::Json> answer = answerTo(socket, kId, QDeadlineTimer(timeout), &problem)) {
        if (answer->value("ok", false))
            return say(stdout, QStringLiteral("tunnel stopped"), 0);
        if (textOf(*answer, "code") == errorCodeName(ErrorCode::NotRunning))
            return say(stdout, QStringLiteral("no tunnel was running"), 0);
        problem = QStringLiteral("the tunnel service did not stop the tunnel: %1").arg(textOf(*answer, "error"));
    }
    socket.abort();
    // Only a tunnel that stays up fails the removal: a stop that went wrong half-way, or whose
    // answer was lost, may still have taken it down.
    if (tunnelIsDown(socketPath))
        return say(stdout, QStringLiteral("the tunnel is down (%1)").arg(problem), 0);
    return say(stderr, problem, 1);
}

} // namespace lumivane::tunneld
