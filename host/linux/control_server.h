#pragma once

#include "uiengine/event_channel.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <optional>

class QLocalSocket;

namespace uiengine {
class Messenger;
}

namespace lumivane::host {

// Carries the command line's commands from the single-instance socket to the application and its
// answers back, one JSON line each. Commands that come before the application listens wait (a
// client still starting up answers them once it can); their callers have their own time limit.
class ControlServer : public QObject
{
    Q_OBJECT
public:
    explicit ControlServer(uiengine::Messenger *messenger, QObject *parent = nullptr);
    ~ControlServer() override;

    // `request`: {"command", "arguments"}. The socket is answered and closed by the application's
    // final reply, or now when the request is malformed.
    void take(QLocalSocket *socket, const QJsonObject &request);

private:
    void reply(const QVariantMap &answer);
    void deliver(const QVariantMap &event);

    QPointer<uiengine::Messenger> m_messenger;
    std::optional<uiengine::EventSink> m_sink;
    QList<QVariantMap> m_waiting;
    QHash<qint64, QPointer<QLocalSocket>> m_callers;
    qint64 m_nextId = 1;
};

} // namespace lumivane::host
