#pragma once

#include "uiengine/messenger.h"

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>

namespace uiengine {

// The error codes the layer itself produces; services choose their own codes for the rest.
inline constexpr auto kNoHandlerCode = "no-handler";
inline constexpr auto kTimeoutCode = "timeout";
inline constexpr auto kBadAnswerCode = "bad-answer";

struct MethodError
{
    QString code;
    QString message;
    QVariant details;
};

// What a method call ends in: a value, or an error with a code and a message.
class MethodResult
{
public:
    static MethodResult success(QVariant value = {});
    static MethodResult failure(QString code, QString message, QVariant details = {});

    bool ok() const { return m_ok; }
    const QVariant &value() const { return m_value; }
    const MethodError &error() const { return m_error; }
    // Nobody registered the channel: how the application sees a missing native service.
    bool isNoHandler() const { return !m_ok && m_error.code == QLatin1String(kNoHandlerCode); }

    QByteArray encode() const;
    static MethodResult decode(const QByteArray &bytes);

private:
    bool m_ok = true;
    QVariant m_value;
    MethodError m_error;
};

class MethodChannel
{
public:
    using Respond = std::function<void(MethodResult)>;
    using CallHandler = std::function<void(const QString &method, const QVariant &arguments, Respond respond)>;

    MethodChannel(Messenger *messenger, QString name);

    const QString &name() const { return m_name; }

    // Application side. With a timeout, a service that does not answer in time ends in a
    // `kTimeoutCode` error instead of a wait without end.
    QCoro::Task<MethodResult> invoke(QString method, QVariant arguments = {},
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds{-1}) const;

    // Host side: the handler answers each call once through `respond`, now or later.
    void setCallHandler(CallHandler handler) const;

private:
    Messenger *m_messenger;
    QString m_name;
};

} // namespace uiengine
