#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace uiengine {

// Carries encoded messages between the application module and the host's native services.
// Every delivery is queued on the UI thread's event loop, so a handler never runs inside the
// caller's stack and answers always arrive asynchronously, as they would from a real service.
class Messenger : public QObject
{
    Q_OBJECT
public:
    // std::nullopt means that nobody handles the channel.
    using Reply = std::function<void(std::optional<QByteArray>)>;
    using Handler = std::function<void(const QByteArray &message, Reply reply)>;
    using Listener = std::function<void(const QByteArray &message)>;

    explicit Messenger(QObject *parent = nullptr);

    // Host side: one handler per channel name; a null handler removes it.
    void setHandler(const QString &channel, Handler handler);
    bool hasHandler(const QString &channel) const;
    // Application side: sends to the channel's handler; `reply` runs exactly once.
    void send(const QString &channel, const QByteArray &message, Reply reply);

    // The other direction, for event streams: the host pushes, the application listens.
    void setListener(const QString &channel, Listener listener);
    void push(const QString &channel, const QByteArray &message);

private:
    QHash<QString, Handler> m_handlers;
    QHash<QString, Listener> m_listeners;
};

} // namespace uiengine
