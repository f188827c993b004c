/*
 * Runs event streams over a messenger, with both directions sharing one channel name. The
 * application's listen and cancel travel as method calls to the handler installed by
 * setStreamHandler. The host answers through an EventSink, which pushes lists whose first item is
 * the kind; success(5) becomes ["event", 5], and the listener picks its callback by that kind.
 */
#include "uiengine/event_channel.h"

#include "uiengine/codec.h"

namespace uiengine {

EventSink::EventSink(Messenger *messenger, QString channel) : m_messenger(messenger), m_channel(std::move(channel)) {}

void EventSink::success(const QVariant &event) const
{
    m_messenger->push(m_channel, encodeValue(QVariantList{QStringLiteral("event"), event}));
}

void EventSink::error(const QString &code, const QString &message) const
{
    m_messenger->push(m_channel, encodeValue(QVariantList{QStringLiteral("error"), code, message}));
}

void EventSink::endOfStream() const
{
    m_messenger->push(m_channel, encodeValue(QVariantList{QStringLiteral("end")}));
}

EventChannel::EventChannel(Messenger *messenger, QString name) : m_messenger(messenger), m_name(std::move(name)) {}

QCoro::Task<MethodResult> EventChannel::listen(QVariant arguments, EventCallback onEvent, ErrorCallback onError) const
{
    // Installed before the call, because onListen may push events before the reply is back.
    m_messenger->setListener(m_name, [onEvent = std::move(onEvent), onError = std::move(onError)](const QByteArray &bytes) {
        const QVariantList message = decodeValue(bytes).toList();
        const QString kind = message.value(0).toString();
        if (kind == QLatin1String("event") && onEvent)
            onEvent(message.value(1));
        else if (kind == QLatin1String("error") && onError)
            onError({message.value(1).toString(), message.value(2).toString(), {}});
    });
    const MethodResult result = co_await MethodChannel(m_messenger, m_name).invoke(QStringLiteral("listen"), arguments);
    // A refused listener is removed again. This runs after the await, so the EventChannel must
    // still exist then.
    if (!result.ok())
        m_messenger->setListener(m_name, {});
    co_return result;
}

QCoro::Task<void> EventChannel::cancel() const
{
    // Removing the listener first means events that arrive while the host handles the cancel no
    // longer reach the callbacks.
    m_messenger->setListener(m_name, {});
    co_await MethodChannel(m_messenger, m_name).invoke(QStringLiteral("cancel"));
}

void EventChannel::setStreamHandler(StreamHandler handler) const
{
    // The lambda holds its own copies of the name and messenger pointer, so it does not depend on
    // this EventChannel, only on the messenger staying alive.
    MethodChannel(m_messenger, m_name)
        .setCallHandler([handler = std::move(handler), messenger = m_messenger,
                         name = m_name](const QString &method, const QVariant &arguments, MethodChannel::Respond respond) {
            if (method == QLatin1String("listen")) {
                // With no onListen set, the listener is accepted.
                const auto refused = handler.onListen ? handler.onListen(arguments, EventSink(messenger, name)) : std::nullopt;
                respond(refused ? MethodResult::failure(refused->code, refused->message) : MethodResult::success());
            } else if (method == QLatin1String("cancel")) {
                if (handler.onCancel)
                    handler.onCancel();
                respond(MethodResult::success());
            } else {
                respond(MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method));
            }
        });
}

} // namespace uiengine
