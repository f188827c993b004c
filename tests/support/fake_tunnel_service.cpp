/*
 * Answers method calls on a messenger in place of a native service, so a test can decide each
 * result, its delay, or that no reply comes. A call is logged first, then takes the oldest
 * scripted entry for its method, or the default answer if there is none, and is answered at once
 * or from a timer. The tunnel variant adds an event channel for stages and default answers that
 * depend on state the test can set. Replies, delays and waiting all run on the Qt event loop.
 */
#include "tests/support/fake_tunnel_service.h"

#include "uiengine/native_services.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

namespace lumivane::test {

using uiengine::MethodResult;

ScriptedService::ScriptedService(uiengine::Messenger *messenger, QString channel, QObject *parent)
    : QObject(parent), m_messenger(messenger), m_channel(std::move(channel))
{
    m_clock.start();
    // The handler may outlive this object inside the messenger, so it holds a guarded pointer and
    // ignores calls once the service is gone.
    QPointer<ScriptedService> self(this);
    uiengine::MethodChannel(m_messenger, m_channel)
        .setCallHandler([self](const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond) {
            if (self)
                self->onCall(method, arguments, std::move(respond));
        });
}

ScriptedService::~ScriptedService()
{
    // The messenger may be destroyed first; the guarded pointer is then null and there is no
    // handler left to remove.
    if (m_messenger)
        m_messenger->setHandler(m_channel, {});
}

void ScriptedService::succeedNext(const QString &method, QVariant value, int delayMs)
{
    m_script[method].enqueue({MethodResult::success(std::move(value)), delayMs, false});
}

void ScriptedService::failNext(const QString &method, const QString &message, int delayMs)
{
    m_script[method].enqueue({MethodResult::failure(QStringLiteral("scripted"), message), delayMs, false});
}

void ScriptedService::holdNext(const QString &method)
{
    // The hold takes a place in the same queue as scripted answers: after succeedNext and then
    // holdNext, the first call is answered and the second is held. The success value is only a
    // filler and is not sent.
    m_script[method].enqueue({MethodResult::success(), 0, true});
}

QStringList ScriptedService::methods() const
{
    QStringList names;
    for (const Request &request : m_requests)
        names << request.method;
    return names;
}

QList<ScriptedService::Request> ScriptedService::requestsOf(const QString &method) const
{
    QList<Request> found;
    for (const Request &request : m_requests) {
        if (request.method == method)
            found << request;
    }
    return found;
}

bool ScriptedService::waitForRequests(int count, int timeoutMs) const
{
    // `count` is the total logged since the last clearRequests, not the number of further calls.
    // Each pass waits at most about 20 ms, so the deadline is checked even when no events arrive.
    const QDeadlineTimer deadline(timeoutMs);
    while (m_requests.size() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return m_requests.size() >= count;
}

MethodResult ScriptedService::defaultAnswer(const QString &, const QVariantMap &)
{
    return MethodResult::success();
}

void ScriptedService::onCall(const QString &method, const QVariant &arguments, uiengine::MethodChannel::Respond respond)
{
    const qsizetype index = m_requests.size();
    m_requests.append({method, arguments.toMap(), m_clock.elapsed(), -1});
    // The default is worked out even when a scripted entry replaces it, so state changed by an
    // override, such as the portal window, changes for scripted and held calls too.
    Scripted scripted{defaultAnswer(method, arguments.toMap()), 0, false};
    if (auto it = m_script.find(method); it != m_script.end() && !it->isEmpty())
        scripted = it->dequeue();
    // A held call stays in the log with answeredAtMs at -1.
    if (scripted.hold)
        return;
    QPointer<ScriptedService> self(this);
    auto answer = [self, index, respond = std::move(respond), result = scripted.result] {
        if (!self)
            return;
        // The time is stamped before responding, so code run by the reply already sees the request
        // as answered.
        if (index < self->m_requests.size())
            self->m_requests[index].answeredAtMs = self->m_clock.elapsed();
        respond(result);
    };
    // With no delay the reply goes out before onCall returns. A delayed one is tied to this object
    // and is dropped if the service is destroyed first.
    if (scripted.delayMs > 0)
        QTimer::singleShot(scripted.delayMs, this, std::move(answer));
    else
        answer();
}

FakeTunnelService::FakeTunnelService(uiengine::Messenger *messenger, QObject *parent)
    : ScriptedService(messenger, QString::fromLatin1(uiengine::services::kWireguardTunnel), parent)
{
    QPointer<FakeTunnelService> self(this);
    uiengine::EventChannel(messenger, QString::fromLatin1(uiengine::services::kWireguardTunnelStages))
        .setStreamHandler({
            [self](const QVariant &, uiengine::EventSink sink) -> std::optional<uiengine::MethodError> {
                if (self) {
                    // A new listen replaces the earlier sink; cancelling clears the sink but
                    // leaves the count, so the count shows repeated subscriptions.
                    self->m_sink = sink;
                    ++self->m_listenCount;
                }
                return std::nullopt;
            },
            [self] {
                if (self)
                    self->m_sink.reset();
            },
        });
}

FakeTunnelService::~FakeTunnelService()
{
    if (messenger())
        messenger()->setHandler(QString::fromLatin1(uiengine::services::kWireguardTunnelStages), {});
}

bool FakeTunnelService::pushStage(const QString &stage)
{
    if (!m_sink)
        return false;
    // This leaves the stored stage alone: a later "stage" call still answers what setStage last
    // gave.
    m_sink->success(stage);
    return true;
}

MethodResult FakeTunnelService::defaultAnswer(const QString &method, const QVariantMap &arguments)
{
    namespace names = uiengine::services::wireguard_tunnel;
    if (method == QLatin1String(names::kStage))
        return MethodResult::success(m_stage);
    // The sign-in window as the service keeps it: opened for 2 minutes, closed on request.
    const QString secondsLeft = QString::fromLatin1(names::kSecondsLeftKey);
    if (method == QLatin1String(names::kPortalWindow)) {
        // A missing argument reads as false and closes the window.
        const bool open = arguments.value(QString::fromLatin1(names::kOpenArgument)).toBool();
        m_windowEnds = QDeadlineTimer(open ? std::chrono::seconds(120) : std::chrono::seconds(0));
        networkLook[secondsLeft] = open ? 120 : 0;
        return MethodResult::success(QVariantMap{{secondsLeft, networkLook[secondsLeft]}});
    }
    if (method == QLatin1String(names::kCheckNetwork)) {
        // Rounds up to whole seconds: 1 ms left gives 1, 119001 ms gives 120, and an expired
        // window gives 0. With no window set, the test's own value in networkLook stands.
        if (m_windowEnds)
            networkLook[secondsLeft] = int((m_windowEnds->remainingTime() + 999) / 1000);
        return MethodResult::success(networkLook);
    }
    // A machine whose DNS systemd-resolved handles; the tunnel's goes there while connected.
    if (method == QLatin1String(names::kDns))
        return MethodResult::success(QVariantMap{{QString::fromLatin1(names::kManagerKey), QStringLiteral("systemd-resolved")},
                                                 {QString::fromLatin1(names::kThroughTunnelKey), m_stage == QLatin1String("connected")}});
    return MethodResult::success();
}

} // namespace lumivane::test
