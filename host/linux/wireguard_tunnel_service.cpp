#include "host/linux/native_services.h"

#include "tunnel_daemon_client.h"

#include "uiengine/engine.h"
#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVariantMap>

namespace lumivane::host {
namespace {

namespace names = uiengine::services::wireguard_tunnel;
using uiengine::MethodResult;

constexpr auto kTunnelErrorCode = "tunnel-error";

// One daemon connection per process, whichever window registered the service first.
TunnelDaemonClient *daemonClient()
{
    static QPointer<TunnelDaemonClient> client;
    if (!client)
        client = new TunnelDaemonClient(TunnelDaemonClient::defaultSocketPath(), QCoreApplication::instance());
    return client;
}

MethodResult answerFrom(const TunnelReply &reply, QVariant value = {})
{
    if (reply.ok())
        return MethodResult::success(std::move(value));
    return MethodResult::failure(QString::fromLatin1(kTunnelErrorCode), reply.error);
}

// The daemon says "tunnel wg0 is not running" when there is nothing to stop; the channel's
// callers know that case by "service is not running", so say it in their words as well.
MethodResult stopAnswer(const TunnelReply &reply)
{
    if (!reply.ok() && reply.error.endsWith(QLatin1String(" is not running"), Qt::CaseInsensitive)
        && !reply.error.contains(QLatin1String("service is not running"), Qt::CaseInsensitive)) {
        return MethodResult::failure(QString::fromLatin1(kTunnelErrorCode),
                                     QStringLiteral("the tunnel's service is not running: ") + reply.error);
    }
    return answerFrom(reply);
}

QCoro::Task<void> handle(QString method, QVariantMap arguments, uiengine::MethodChannel::Respond respond)
{
    TunnelDaemonClient *client = daemonClient();
    const auto text = [&arguments](const char *name) { return arguments.value(QString::fromLatin1(name)).toString(); };
    if (method == QLatin1String(names::kInitialize)) {
        respond(answerFrom(co_await client->initialize(text(names::kNameArgument))));
    } else if (method == QLatin1String(names::kStart)) {
        const QString address = text(names::kServerAddressArgument);
        const QString config = text(names::kConfigArgument);
        const QString provider = text(names::kProviderBundleIdentifierArgument);
        respond(answerFrom(co_await client->start(address, config, provider)));
    } else if (method == QLatin1String(names::kStop)) {
        respond(stopAnswer(co_await client->stop()));
    } else if (method == QLatin1String(names::kStage)) {
        const TunnelReply reply = co_await client->currentStage();
        respond(answerFrom(reply, reply.stage));
    } else {
        respond(MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method));
    }
}

} // namespace

void registerWireguardTunnel(uiengine::Registrar *registrar)
{
    uiengine::Messenger *messenger = registrar->messenger();
    TunnelDaemonClient *client = daemonClient();

    uiengine::MethodChannel(messenger, QString::fromLatin1(uiengine::services::kWireguardTunnel))
        .setCallHandler([](const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond) {
            handle(method, arguments.toMap(), std::move(respond));
        });

    // One forwarding connection per messenger, however often the application listens again.
    auto forwarding = std::make_shared<QMetaObject::Connection>();
    uiengine::EventChannel(messenger, QString::fromLatin1(uiengine::services::kWireguardTunnelStages))
        .setStreamHandler({
            [client, messenger, forwarding](const QVariant &, uiengine::EventSink sink) -> std::optional<uiengine::MethodError> {
                QObject::disconnect(*forwarding);
                *forwarding = QObject::connect(client, &TunnelDaemonClient::stageChanged, messenger,
                                               [sink](const QString &stage) { sink.success(stage); });
                // The daemon keeps the subscription across reconnects; when it cannot be reached
                // now, the next call that reaches it subscribes again.
                client->subscribe();
                return std::nullopt;
            },
            [forwarding] { QObject::disconnect(*forwarding); },
        });
}

} // namespace lumivane::host
