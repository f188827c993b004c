/*
 * Receives command requests from the host on an event channel, runs them and sends the answers
 * back on a method channel, matched by the request's id. `startControl` creates the service as a
 * child of the messenger, and `start` subscribes to the requests. An event either cancels a
 * running id or goes to `handle`, which makes a job object for it and picks the command. The job
 * is the lifetime of the command: a final answer or a cancel removes it, and whatever waits on it
 * ends with it.
 */
#include "app/control/control_service.h"

#include "app/control/control_commands.h"
#include "app/control/status_tracker.h"
#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"

#include "uiengine/event_channel.h"
#include "uiengine/method_channel.h"
#include "uiengine/native_services.h"

namespace lumivane {
namespace {

namespace names = uiengine::services::control;

QString member(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

ControlService::ControlService(uiengine::Messenger *messenger, QObject *parent) : QObject(parent), m_messenger(messenger)
{
    StatusTracker::instance(); // from start-up on, so that it sees the connection come up
}

QCoro::Task<bool> ControlService::start()
{
    const OwnerGuard owner(this);
    if (!m_messenger)
        co_return false;
    const uiengine::EventChannel requests(m_messenger, QString::fromLatin1(uiengine::services::kControlRequests));
    // The callback may be called when the service no longer exists, so it holds a guarded pointer
    // and checks it, both here and again when an answer is ready.
    uiengine::EventChannel::EventCallback onRequest = [self = QPointer<ControlService>(this)](const QVariant &event) {
        if (!self)
            return;
        const QVariantMap request = event.toMap();
        const qint64 id = request.value(member(names::kIdMember)).toLongLong();
        // Looked at before the command, because a cancel needs nothing but the id of the request
        // it ends.
        if (request.value(member(names::kCancelMember)).toBool()) {
            self->cancel(id);
            return;
        }
        self->handle(id, request.value(member(names::kCommandMember)).toString(),
                     request.value(member(names::kArgumentsMember)).toMap(),
                     [self, id](const ControlReply &reply) {
                         if (self)
                             self->send(id, reply);
                     });
    };
    const uiengine::MethodResult listening = co_await requests.listen({}, std::move(onRequest));
    if (owner.gone())
        co_return false;
    // A host without a handler for the channel simply offers no command line, so that case returns
    // false without a log line; other errors are logged.
    if (!listening.ok() && !listening.isNoHandler())
        debugLog(QStringLiteral("⚠️ Command line: not available: ") + listening.error().message);
    co_return listening.ok();
}

// Jobs are children of the service, so those still running end when it is destroyed.
QObject *ControlService::newJob(qint64 id)
{
    auto *job = new QObject(this);
    m_jobs.insert(id, job);
    return job;
}

void ControlService::handle(qint64 id, const QString &command, const QVariantMap &arguments, ControlReplier reply)
{
    // Registered before the command runs, because some commands answer before they return and the
    // wrapper below then has to find the id to remove.
    QObject *job = newJob(id);
    // Sends the answer first and tidies up after. The job is deleted later rather than at once,
    // since the answer may come from a timer or connection that belongs to it and is still
    // running.
    ControlReplier done = [this, id, job = QPointer<QObject>(job), reply = std::move(reply)](const ControlReply &answer) {
        reply(answer);
        if (answer.final) {
            m_jobs.remove(id);
            if (job)
                job->deleteLater();
        }
    };
    namespace commands = control_commands;
    if (command == QLatin1String("status"))
        commands::status(arguments, job, std::move(done));
    else if (command == QLatin1String("connect"))
        commands::connect(arguments, job, std::move(done));
    else if (command == QLatin1String("disconnect"))
        commands::disconnect(arguments, job, std::move(done));
    else if (command == QLatin1String("locations"))
        commands::locations(std::move(done));
    else if (command == QLatin1String("settings"))
        commands::settings(arguments, std::move(done));
    else if (command == QLatin1String("account"))
        commands::account(job, std::move(done));
    else if (command == QLatin1String("report"))
        commands::report(arguments, job, std::move(done));
    else
        done({{}, kControlUsage, QStringLiteral("this client knows no command \"%1\"").arg(command), true});
}

// Deletes at once, so no wait or watch can answer after the cancel. An id that is unknown or
// already finished yields a null pointer and nothing happens.
void ControlService::cancel(qint64 id)
{
    if (QPointer<QObject> job = m_jobs.take(id))
        delete job.data(); // its waits and watches end with it
}

void ControlService::send(qint64 id, const ControlReply &reply)
{
    if (!m_messenger)
        return;
    // A null output becomes an empty string, as dumping it would send the text "null" to the
    // caller.
    const QVariantMap answer{
        {member(names::kIdMember), id},
        {member(names::kOutputMember), reply.output.is_null() ? QString() : QString::fromStdString(reply.output.dump())},
        {member(names::kExitCodeMember), reply.exitCode},
        {member(names::kErrorMember), reply.error},
        {member(names::kFinalMember), reply.final},
    };
    const uiengine::MethodChannel control(m_messenger, QString::fromLatin1(uiengine::services::kControl));
    control.invoke(member(names::kReply), answer); // not waited for: the host writes it to the caller
}

void startControl(uiengine::Messenger *messenger)
{
    // A second call with the same messenger does nothing, so requests are not answered twice. The
    // pointer clears itself when the service goes with its messenger, and a new messenger gets a
    // service of its own.
    static QPointer<ControlService> service;
    if (!messenger || (service && service->parent() == messenger))
        return;
    service = new ControlService(messenger, messenger); // goes with the engine's messenger
    service->start(); // not waited for
}

} // namespace lumivane
