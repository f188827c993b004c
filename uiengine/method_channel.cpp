/*
 * Turns method calls into messages on a Messenger channel and results into answers. A call travels
 * as an encoded map with "method" and "args", the answer as the list envelope that MethodResult
 * writes and reads. invoke() suspends its coroutine on a local signal object until the answer or
 * the timeout arrives, while setCallHandler() is the opposite end, which decodes the call and
 * encodes the result the handler responds with.
 */
#include "uiengine/method_channel.h"

#include "uiengine/codec.h"

#include <QCoroSignal>
#include <QPointer>

namespace uiengine {
namespace {

// Carries one answer from the messenger's callback into the waiting coroutine.
class AnswerSlot : public QObject
{
    Q_OBJECT
signals:
    void answered(const uiengine::MethodResult &result);
};

} // namespace

MethodResult MethodResult::success(QVariant value)
{
    MethodResult r;
    r.m_value = std::move(value);
    return r;
}

MethodResult MethodResult::failure(QString code, QString message, QVariant details)
{
    MethodResult r;
    r.m_ok = false;
    r.m_error = {std::move(code), std::move(message), std::move(details)};
    return r;
}

// Envelope: [true, value] or [false, code, message, details].
QByteArray MethodResult::encode() const
{
    if (m_ok)
        return encodeValue(QVariantList{true, m_value});
    return encodeValue(QVariantList{false, m_error.code, m_error.message, m_error.details});
}

MethodResult MethodResult::decode(const QByteArray &bytes)
{
    const QVariantList envelope = decodeValue(bytes).toList();
    // Size and flag must agree: [true, 5] becomes success(5), but [false, 5] or [1, 5] matches
    // neither form and ends as kBadAnswerCode.
    if (envelope.size() == 2 && envelope[0].typeId() == QMetaType::Bool && envelope[0].toBool())
        return success(envelope[1]);
    if (envelope.size() == 4 && envelope[0].typeId() == QMetaType::Bool && !envelope[0].toBool())
        return failure(envelope[1].toString(), envelope[2].toString(), envelope[3]);
    return failure(QString::fromLatin1(kBadAnswerCode), QStringLiteral("the service sent an answer that does not decode"));
}

MethodChannel::MethodChannel(Messenger *messenger, QString name) : m_messenger(messenger), m_name(std::move(name)) {}

QCoro::Task<MethodResult> MethodChannel::invoke(QString method, QVariant arguments, std::chrono::milliseconds timeout) const
{
    if (!m_messenger)
        co_return MethodResult::failure(QString::fromLatin1(kNoHandlerCode), QStringLiteral("no handler for ") + m_name);
    // Copied because the coroutine may resume after this MethodChannel is gone; nothing past the
    // co_await touches a member.
    const QString channel = m_name;
    AnswerSlot slot;
    // The slot lives in the coroutine's frame, so this pointer turns null once the call has ended,
    // and an answer after the timeout is dropped.
    QPointer<AnswerSlot> target(&slot);
    const QByteArray call = encodeValue(QVariantMap{{QStringLiteral("method"), method}, {QStringLiteral("args"), arguments}});
    m_messenger->send(channel, call, [target, channel](std::optional<QByteArray> answer) {
        if (!target) // the caller gave up waiting
            return;
        emit target->answered(
            answer ? MethodResult::decode(*answer)
                   : MethodResult::failure(QString::fromLatin1(kNoHandlerCode), QStringLiteral("no handler for ") + channel));
    });
    // send() only queues the delivery, so the signal cannot fire before this line is listening. A
    // timeout of -1 waits without limit; an expired one gives an empty optional.
    auto result = co_await qCoro(&slot, &AnswerSlot::answered, timeout);
    if (!result)
        co_return MethodResult::failure(QString::fromLatin1(kTimeoutCode),
                                        QStringLiteral("%1: %2 did not answer in time").arg(channel, method));
    co_return *result;
}

void MethodChannel::setCallHandler(CallHandler handler) const
{
    if (!handler) {
        m_messenger->setHandler(m_name, {});
        return;
    }
    // The lambda keeps the handler but not `this`, so a temporary MethodChannel is enough to
    // register.
    m_messenger->setHandler(m_name, [handler = std::move(handler)](const QByteArray &message, Messenger::Reply reply) {
        const QVariantMap call = decodeValue(message).toMap();
        handler(call.value(QStringLiteral("method")).toString(), call.value(QStringLiteral("args")),
                [reply](MethodResult result) { reply(result.encode()); });
    });
}

} // namespace uiengine

#include "method_channel.moc"
