#include "host/linux/native_services.h"

#include "client/tunnel_daemon_client.h"

#include "uiengine/engine.h"
#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QVariantMap>

namespace lumivane::host {
namespace {

namespace names = uiengine::services::wireguard_tunnel;
using uiengine::MethodResult;

using lumivane::tunneld::ErrorCode;

// One daemon connection per process, whichever window registered the service first.
TunnelDaemonClient *daemonClient()
{
    static QPointer<TunnelDaemonClient> client;
    if (!client)
        client = new TunnelDaemonClient(TunnelDaemonClient::defaultSocketPath(), QCoreApplication::instance());
    return client;
}

// The channel's callers tell "already up" and "nothing to stop" apart by these phrases. Only the
// daemon's code may produce them; any other failure that happens to use one is reworded, so that
// a tool's message cannot make a failed stop read as a tunnel that is down.
struct Rewording
{
    QLatin1String phrase;
    QLatin1String instead;
};
constexpr Rewording kCallerPhrases[] = {
    {QLatin1String("service is not running"), QLatin1String("service is down")},
    {QLatin1String("already running"), QLatin1String("already up")},
    {QLatin1String("not active"), QLatin1String("inactive")},
    {QLatin1String("not found"), QLatin1String("missing")},
};

QString failureText(const TunnelReply &reply)
{
    switch (reply.code) {
    case ErrorCode::NotRunning:
        if (reply.error.contains(QLatin1String("service is not running"), Qt::CaseInsensitive))
            return reply.error;
        return QStringLiteral("the tunnel's service is not running: ") + reply.error;
    case ErrorCode::AlreadyRunning:
        if (reply.error.contains(QLatin1String("already running"), Qt::CaseInsensitive))
            return reply.error;
        return QStringLiteral("the tunnel's service is already running: ") + reply.error;
    default:
        break;
    }
    QString text = reply.error;
    for (const Rewording &rewording : kCallerPhrases)
        text.replace(rewording.phrase, rewording.instead, Qt::CaseInsensitive);
    return text;
}

MethodResult answerFrom(const TunnelReply &reply, QVariant value = {})
{
    if (reply.ok())
        return MethodResult::success(std::move(value));
    return MethodResult::failure(tunneld::errorCodeName(reply.code), failureText(reply));
}

// The guard as the application sent it. Anything else than "off" keeps the kill switch on: a value
// that went wrong on the way must not leave the user unguarded.
TunnelGuard guardFrom(const QVariantMap &arguments)
{
    TunnelGuard guard;
    if (arguments.value(QString::fromLatin1(names::kKillSwitchArgument)).toString() == QLatin1String("off"))
        guard.killSwitch = QStringLiteral("off");
    guard.allowLan = arguments.value(QString::fromLatin1(names::kAllowLanArgument)).toBool();
    return guard;
}

// What is outside the tunnel, as the application reads it.
QVariantMap exclusionsMap(const TunnelReply &reply)
{
    const TunnelReply::Exclusions state = reply.exclusions.value_or(TunnelReply::Exclusions{});
    return {{QStringLiteral("available"), state.available},
            {QStringLiteral("reason"), state.reason},
            {QStringLiteral("apps"), state.apps},
            {QStringLiteral("scopes"), state.scopes},
            {QStringLiteral("processes"), state.processes}};
}

// The program is started by this very program's `exclude` subcommand, which moves itself out of
// the tunnel before it runs the program, so that every socket the program opens is outside.
MethodResult launchOutside(const QStringList &command)
{
    if (command.isEmpty() || command.first().isEmpty())
        return MethodResult::failure(QStringLiteral("invalid-argument"), QStringLiteral("no program to start"));
    QStringList arguments{QStringLiteral("exclude"), QStringLiteral("--")};
    arguments += command;
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments))
        return MethodResult::failure(QStringLiteral("launch-failed"), QStringLiteral("cannot start ") + command.first());
    return MethodResult::success(true);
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
        const TunnelGuard guard = guardFrom(arguments);
        // The applications outside the tunnel come with the start, so that its bring-up covers them.
        std::optional<QStringList> apps;
        if (const QString key = QString::fromLatin1(names::kAppsArgument); arguments.contains(key))
            apps = arguments.value(key).toStringList();
        respond(answerFrom(co_await client->start(address, config, provider, guard, apps)));
    } else if (method == QLatin1String(names::kStop)) {
        respond(answerFrom(co_await client->stop()));
    } else if (method == QLatin1String(names::kSetGuard)) {
        const TunnelGuard guard = guardFrom(arguments);
        respond(answerFrom(co_await client->setGuard(guard)));
    } else if (method == QLatin1String(names::kDns)) {
        const TunnelReply reply = co_await client->currentStage();
        const QVariantMap dns{{QString::fromLatin1(names::kManagerKey), reply.dnsManager},
                              {QString::fromLatin1(names::kThroughTunnelKey), reply.dnsThroughTunnel}};
        respond(answerFrom(reply, dns));
    } else if (method == QLatin1String(names::kSetExcludedApps)) {
        const TunnelReply reply =
            co_await client->setExcludedApps(arguments.value(QString::fromLatin1(names::kAppsArgument)).toStringList());
        respond(answerFrom(reply, exclusionsMap(reply)));
    } else if (method == QLatin1String(names::kExclusions)) {
        const TunnelReply reply = co_await client->exclusions();
        respond(answerFrom(reply, exclusionsMap(reply)));
    } else if (method == QLatin1String(names::kLaunchOutside)) {
        respond(launchOutside(arguments.value(QString::fromLatin1(names::kCommandArgument)).toStringList()));
    } else if (method == QLatin1String(names::kAllowProvisioning)) {
        const bool open = arguments.value(QString::fromLatin1(names::kOpenArgument)).toBool();
        respond(answerFrom(co_await client->allowProvisioning(text(names::kNodeArgument), open)));
    } else if (method == QLatin1String(names::kPortalWindow)) {
        const bool open = arguments.value(QString::fromLatin1(names::kOpenArgument)).toBool();
        const TunnelReply reply = co_await client->portalWindow(open);
        respond(answerFrom(reply, QVariantMap{{QString::fromLatin1(names::kSecondsLeftKey), reply.portalSecondsLeft}}));
    } else if (method == QLatin1String(names::kCheckNetwork)) {
        const TunnelReply reply = co_await client->checkNetwork(text(names::kUrlArgument));
        respond(answerFrom(reply, QVariantMap{{QString::fromLatin1(names::kNetworkManagerKey), reply.networkManager},
                                              {QString::fromLatin1(names::kSecondsLeftKey), reply.portalSecondsLeft},
                                              {QString::fromLatin1(names::kReachedKey), reply.probeReached},
                                              {QString::fromLatin1(names::kStatusKey), reply.probeStatus}}));
    } else if (method == QLatin1String(names::kStage)) {
        const TunnelReply reply = co_await client->currentStage();
        respond(answerFrom(reply, tunneld::stageName(reply.stage)));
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
                                               [sink](tunneld::TunnelStage stage) { sink.success(tunneld::stageName(stage)); });
                // The daemon keeps the subscription across reconnects; when it cannot be reached
                // now, the next call that reaches it subscribes again.
                client->subscribe();
                return std::nullopt;
            },
            [forwarding] { QObject::disconnect(*forwarding); },
        });
}

} // namespace lumivane::host
