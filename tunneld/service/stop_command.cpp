#include "service/stop_command.h"

#include "service/protocol.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

#include <cstdio>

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

    // A stop waits its turn behind a start in progress, then takes the tunnel down.
    const QDeadlineTimer deadline(timeout);
    QByteArray buffer;
    for (;;) {
        for (qsizetype newline = buffer.indexOf('\n'); newline >= 0; newline = buffer.indexOf('\n')) {
            const QByteArray line = buffer.left(newline);
            buffer.remove(0, newline + 1);
            const p::Json answer = p::Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
            if (!answer.is_object() || answer.contains("event"))
                continue;
            const bool ours = answer.value("id", p::Json()) == kId;
            if (ours && answer.value("ok", false))
                return say(stdout, QStringLiteral("tunnel stopped"), 0);
            if (ours && textOf(answer, "code") == errorCodeName(ErrorCode::NotRunning))
                return say(stdout, QStringLiteral("no tunnel was running"), 0);
            if (ours || answer.value("id", p::Json()).is_null())
                return say(stderr, QStringLiteral("the tunnel service did not stop the tunnel: %1").arg(textOf(answer, "error")),
                           1);
        }
        if (socket.state() != QLocalSocket::ConnectedState && !socket.bytesAvailable())
            return say(stderr, QStringLiteral("the tunnel service closed the connection before it answered"), 1);
        if (deadline.hasExpired())
            return say(stderr, QStringLiteral("the tunnel service did not answer in time"), 1);
        if (socket.bytesAvailable() || socket.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000))))
            buffer += socket.readAll();
    }
}

} // namespace lumivane::tunneld
