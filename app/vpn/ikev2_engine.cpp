/*
 * Sends connect and disconnect requests over a method channel and turns each reply into a bool. A
 * failed reply also leaves its reason in a text that the engine shares with its running calls.
 * Connect empties that text before it sends anything, while disconnect writes to it only on
 * failure.
 */
#include "app/vpn/ikev2_engine.h"

#include "app/core/debug_log.h"
#include "app/shell/app_messenger.h"

#include "uiengine/method_channel.h"

#include <QVariantMap>

namespace lumivane {
namespace {

uiengine::MethodChannel vpnChannel()
{
    return uiengine::MethodChannel(appMessenger(), QString::fromLatin1(IKEv2Engine::kChannel));
}

// Falls back to the error code when the service sent no message.
QString failureText(const uiengine::MethodResult &result)
{
    return result.error().message.isEmpty() ? result.error().code : result.error().message;
}

} // namespace

IKEv2Engine::IKEv2Engine() : m_failure(std::make_shared<QString>()) {}

QCoro::Task<bool> IKEv2Engine::connect(QString password, QString serverAddress, QString username)
{
    // The coroutine holds its own reference, taken before the first suspension; after the await it
    // uses this copy and no member.
    std::shared_ptr<QString> failure = m_failure;
    debugLog(QStringLiteral("Connecting to ikev2: ") + serverAddress);
    failure->clear();
    debugLog(QStringLiteral("Connecting to IKEv2 VPN: ") + serverAddress);

    const QVariantMap arguments{
        {QStringLiteral("Type"), QStringLiteral("IKEv2")},
        {QStringLiteral("Server"), serverAddress},
        {QStringLiteral("Username"), username},
        {QStringLiteral("Password"), password},
        {QStringLiteral("Name"), QString::fromLatin1(kConnectionName)},
        // Always on, whatever the provider's own kill-switch item says.
        {QStringLiteral("KillSwitch"), QStringLiteral("true")},
    };
    const uiengine::MethodResult result = co_await vpnChannel().invoke(QStringLiteral("connect"), arguments, kCallTimeLimit);
    if (result.ok())
        co_return true;

    QString reason = failureText(result);
    // An empty search text would match between all characters and fill the reason with the marker.
    // The replacement must come before the reason is stored and logged.
    if (!password.isEmpty())
        reason.replace(password, QStringLiteral("[redacted]")); // a service may echo its arguments
    *failure = QStringLiteral("Connection failed: ") + reason;
    debugLog(*failure);
    co_return false;
}

QCoro::Task<bool> IKEv2Engine::disconnect()
{
    std::shared_ptr<QString> failure = m_failure;
    const QVariant noArguments;
    const uiengine::MethodResult result = co_await vpnChannel().invoke(QStringLiteral("disconnect"), noArguments, kCallTimeLimit);
    if (result.ok())
        co_return true;
    *failure = QStringLiteral("Disconnection failed: ") + failureText(result);
    debugLog(*failure);
    co_return false;
}

} // namespace lumivane
