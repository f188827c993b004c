/*
 * Passes command requests from local sockets to the application as events, and writes its replies
 * back to the caller that asked. take() gives each accepted request an id, keeps the socket under
 * that id and hands an event to deliver(), which sends it or queues it until the application
 * listens. The application answers with the same id through the reply method, and reply() looks
 * the socket up and writes one line. A final reply or a caller that hangs up takes the id out of
 * m_callers, so whichever comes first settles the command.
 */
#include "host/linux/control_server.h"

#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QJsonDocument>
#include <QLocalSocket>

namespace lumivane::host {
namespace {

namespace names = uiengine::services::control;

// Commands waiting for an application that is still starting; a burst beyond this is refused.
constexpr qsizetype kMaxWaiting = 64;

QString member(const char *name)
{
    return QString::fromLatin1(name);
}

void answerAndClose(QLocalSocket *socket, const QJsonObject &answer)
{
    socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    // Bytes still waiting to be written go out before the socket closes; abort() would drop them.
    socket->disconnectFromServer();
}

QJsonObject failure(const QString &error)
{
    return {{member(names::kExitCodeMember), 1}, {member(names::kFinalMember), true}, {member(names::kErrorMember), error}};
}

} // namespace

ControlServer::ControlServer(uiengine::Messenger *messenger, QObject *parent) : QObject(parent), m_messenger(messenger)
{
    const uiengine::EventChannel requests(messenger, QString::fromLatin1(uiengine::services::kControlRequests));
    requests.setStreamHandler({
        [this](const QVariant &, uiengine::EventSink sink) -> std::optional<uiengine::MethodError> {
            m_sink = sink;
            // The queue is emptied before its events go out in the order they came. The sink is
            // already set, so a command taken from here on goes straight through.
            for (const QVariantMap &event : std::exchange(m_waiting, {}))
                m_sink->success(event);
            return std::nullopt;
        },
        [this] { m_sink.reset(); },
    });
    const uiengine::MethodChannel control(messenger, QString::fromLatin1(uiengine::services::kControl));
    control.setCallHandler([this](const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond) {
        if (method != QLatin1String(names::kReply)) {
            respond(uiengine::MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method));
            return;
        }
        reply(arguments.toMap());
        respond(uiengine::MethodResult::success());
    });
}

ControlServer::~ControlServer()
{
    // Both handlers capture this, so they must go before the object does. The messenger may have
    // been destroyed first, in which case the QPointer is null.
    if (m_messenger) {
        m_messenger->setHandler(QString::fromLatin1(uiengine::services::kControl), {});
        m_messenger->setHandler(QString::fromLatin1(uiengine::services::kControlRequests), {});
    }
}

void ControlServer::take(QLocalSocket *socket, const QJsonObject &request)
{
    const QString command = request.value(member(names::kCommandMember)).toString();
    if (command.isEmpty()) {
        answerAndClose(socket, failure(QStringLiteral("the request names no command")));
        return;
    }
    // The limit counts only while nobody listens: with 64 events queued, the next request is
    // refused at once instead of waiting.
    if (!m_sink && m_waiting.size() >= kMaxWaiting) {
        answerAndClose(socket, failure(QStringLiteral("the client is still starting; try again in a moment")));
        return;
    }
    const qint64 id = m_nextId++;
    m_callers.insert(id, socket);
    connect(socket, &QLocalSocket::disconnected, this, [this, id] {
        // remove() gives false when a final reply has already taken the id out, so a finished
        // command sends no cancel event.
        if (m_callers.remove(id))
            deliver({{member(names::kIdMember), id}, {member(names::kCancelMember), true}});
    });
    deliver({{member(names::kIdMember), id},
             {member(names::kCommandMember), command},
             {member(names::kArgumentsMember), request.value(member(names::kArgumentsMember)).toObject().toVariantMap()}});
}

void ControlServer::deliver(const QVariantMap &event)
{
    if (m_sink)
        m_sink->success(event);
    else if (!event.contains(member(names::kCancelMember)))
        m_waiting << event;
    else // its command has not reached the application yet: it never will
        m_waiting.removeIf([id = event.value(member(names::kIdMember))](const QVariantMap &waiting) {
            return waiting.value(member(names::kIdMember)) == id;
        });
}

void ControlServer::reply(const QVariantMap &answer)
{
    const qint64 id = answer.value(member(names::kIdMember)).toLongLong();
    QLocalSocket *socket = m_callers.value(id);
    if (!socket)
        return; // its caller has gone
    const bool final = answer.value(member(names::kFinalMember)).toBool();
    QJsonObject line{{member(names::kExitCodeMember), answer.value(member(names::kExitCodeMember)).toInt()},
                     {member(names::kFinalMember), final}};
    // As text: the caller prints it as the application wrote it, members in their documented order.
    if (const QString output = answer.value(member(names::kOutputMember)).toString(); !output.isEmpty())
        line.insert(member(names::kOutputMember), output);
    if (const QString error = answer.value(member(names::kErrorMember)).toString(); !error.isEmpty())
        line.insert(member(names::kErrorMember), error);
    socket->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    if (final) {
        // Removed before the socket closes, so that the disconnected handler finds no id and
        // reports no cancel. A reply that is not final leaves the caller in place for further
        // lines.
        m_callers.remove(id);
        socket->disconnectFromServer();
    }
}

} // namespace lumivane::host
