#pragma once

#include "uiengine/method_channel.h"

#include <functional>
#include <memory>

namespace uiengine {

// Hands a stream of events from the host to a listener in the application.
class EventSink
{
public:
    EventSink(Messenger *messenger, QString channel);
    void success(const QVariant &event) const;
    void error(const QString &code, const QString &message) const;
    void endOfStream() const;

private:
    Messenger *m_messenger;
    QString m_channel;
};

class EventChannel
{
public:
    struct StreamHandler
    {
        // Starts the stream; an error refuses the listener.
        std::function<std::optional<MethodError>(const QVariant &arguments, EventSink sink)> onListen;
        std::function<void()> onCancel;
    };
    using EventCallback = std::function<void(const QVariant &event)>;
    using ErrorCallback = std::function<void(const MethodError &error)>;

    EventChannel(Messenger *messenger, QString name);

    // Application side: one listener per channel. The result says whether the host accepted it.
    QCoro::Task<MethodResult> listen(QVariant arguments, EventCallback onEvent, ErrorCallback onError = {}) const;
    QCoro::Task<void> cancel() const;

    // Host side.
    void setStreamHandler(StreamHandler handler) const;

private:
    Messenger *m_messenger;
    QString m_name;
};

} // namespace uiengine
