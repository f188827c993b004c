#include "uiengine/messenger.h"

#include <QPointer>

namespace uiengine {

Messenger::Messenger(QObject *parent) : QObject(parent) {}

void Messenger::setHandler(const QString &channel, Handler handler)
{
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool Messenger::hasHandler(const QString &channel) const
{
    return m_handlers.contains(channel);
}

void Messenger::send(const QString &channel, const QByteArray &message, Reply reply)
{
    // The handler is looked up when the message is delivered, not when it is sent: a service
    // registered right after the module's first call still receives it.
    QMetaObject::invokeMethod(
        this,
        [this, channel, message, reply = std::move(reply)]() mutable {
            const auto it = m_handlers.constFind(channel);
            if (it == m_handlers.cend()) {
                reply(std::nullopt);
                return;
            }
            const Handler handler = it.value(); // the handler may replace itself while it runs
            QPointer<Messenger> self(this);
            auto once = std::make_shared<bool>(false);
            // Answers are queued too, so a handler that answers at once still answers asynchronously.
            handler(message, [self, once, reply](std::optional<QByteArray> answer) {
                if (*once || !self)
                    return;
                *once = true;
                QMetaObject::invokeMethod(
                    self, [reply, answer = std::move(answer)] { reply(answer); }, Qt::QueuedConnection);
            });
        },
        Qt::QueuedConnection);
}

void Messenger::setListener(const QString &channel, Listener listener)
{
    if (listener)
        m_listeners.insert(channel, std::move(listener));
    else
        m_listeners.remove(channel);
}

void Messenger::push(const QString &channel, const QByteArray &message)
{
    QMetaObject::invokeMethod(
        this,
        [this, channel, message] {
            const auto it = m_listeners.constFind(channel);
            if (it == m_listeners.cend())
                return;
            const Listener listener = it.value();
            listener(message);
        },
        Qt::QueuedConnection);
}

} // namespace uiengine
