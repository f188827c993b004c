#include "host/windows/native_services.h"
#include "host/windows/tunnel_service_manager.h"

#include "uiengine/engine.h"
#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QTimer>
#include <QVariantMap>

namespace lumivane::host {
namespace {

namespace names = uiengine::services::wireguard_tunnel;
using uiengine::MethodResult;

// How often the service's state is read while the application listens for stage changes.
constexpr int kStageWatchIntervalMs = 500;

TunnelServiceManager &manager()
{
    static TunnelServiceManager instance;
    return instance;
}

MethodResult answer(const std::optional<QString> &error)
{
    return error ? MethodResult::failure(QStringLiteral("tunnel-service"), *error) : MethodResult::success();
}

QCoro::Task<void> handle(QString method, QVariantMap arguments, uiengine::MethodChannel::Respond respond)
{
    const auto text = [&arguments](const char *name) { return arguments.value(QString::fromLatin1(name)).toString(); };
    if (method == QLatin1String(names::kInitialize)) {
        respond(answer(manager().initialize(text(names::kNameArgument))));
    } else if (method == QLatin1String(names::kStart)) {
        // The server address and the provider identifier are the configuration's business here.
        // The kill switch decides whether the tunnel manager blocks; the local network it cannot
        // let through (setGuard says so).
        respond(answer(manager().start(text(names::kConfigArgument), text(names::kKillSwitchArgument) != QLatin1String("off"))));
    } else if (method == QLatin1String(names::kStop)) {
        respond(answer(co_await manager().stop()));
    } else if (method == QLatin1String(names::kStage)) {
        respond(MethodResult::success(manager().stage()));
    } else if (method == QLatin1String(names::kSetGuard)) {
        // Success only for what holds: the running tunnel keeps the guard it was started with.
        const bool killSwitch = text(names::kKillSwitchArgument) != QLatin1String("off");
        respond(answer(manager().setGuard(killSwitch, arguments.value(QString::fromLatin1(names::kAllowLanArgument)).toBool())));
    } else {
        respond(MethodResult::failure(QStringLiteral("unknown-method"), QStringLiteral("unknown method ") + method));
    }
}

} // namespace

void registerWireguardTunnel(uiengine::Registrar *registrar)
{
    uiengine::Messenger *messenger = registrar->messenger();
    uiengine::MethodChannel(messenger, QString::fromLatin1(uiengine::services::kWireguardTunnel))
        .setCallHandler([](const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond) {
            handle(method, arguments.toMap(), std::move(respond));
        });

    // The service tells nobody of its changes: while the application listens, its state is read
    // periodically and each change is passed on. The watch goes with the messenger.
    auto *watch = new QTimer(messenger);
    watch->setInterval(kStageWatchIntervalMs);
    // Shared by the listen handler and the timer's slot. Listening sets it to the current stage,
    // so the first event is the first difference after that.
    auto last = std::make_shared<QString>();
    uiengine::EventChannel(messenger, QString::fromLatin1(uiengine::services::kWireguardTunnelStages))
        .setStreamHandler({
            [watch, last](const QVariant &, uiengine::EventSink sink) -> std::optional<uiengine::MethodError> {
                // Cancelling stops the timer but leaves its connection. If that stayed, the old
                // slot would run first, update the shared stage and leave the new sink nothing to
                // report.
                QObject::disconnect(watch, &QTimer::timeout, nullptr, nullptr);
                *last = manager().stage();
                QObject::connect(watch, &QTimer::timeout, watch, [sink, last] {
                    const QString now = manager().stage();
                    if (now != *last) {
                        *last = now;
                        sink.success(now);
                    }
                });
                watch->start();
                return std::nullopt;
            },
            [watch] { watch->stop(); },
        });
}

} // namespace lumivane::host
