#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <functional>

namespace uiengine {
class Messenger;
}

namespace lumivane {

// One answer to a command of the command line: its JSON form, the process's exit code, a line
// for standard error, and whether more answers follow (a watch).
struct ControlReply
{
    nlohmann::ordered_json output; // null: nothing for standard output
    int exitCode = 0;
    QString error;
    bool final = true;
};
using ControlReplier = std::function<void(const ControlReply &reply)>;

// Exit codes the commands end with (the command line documents them).
inline constexpr int kControlFailure = 1;
inline constexpr int kControlUsage = 2;

// Takes the command line's commands from the host and carries them out with the same holders and
// operations the screens use. A command that waits (connect --wait, status --watch) lives in a
// job of its own, which its caller's going away ends.
class ControlService : public QObject
{
    Q_OBJECT
public:
    explicit ControlService(uiengine::Messenger *messenger, QObject *parent = nullptr);

    // Listens for commands; false when the host offers no command line (tests, Windows).
    QCoro::Task<bool> start();

    // One command; `reply` runs once, or several times for a watch, the last with `final` set.
    void handle(qint64 id, const QString &command, const QVariantMap &arguments, ControlReplier reply);
    void cancel(qint64 id);
    int runningJobs() const { return int(m_jobs.size()); }

private:
    void send(qint64 id, const ControlReply &reply);
    QObject *newJob(qint64 id);

    QPointer<uiengine::Messenger> m_messenger;
    QHash<qint64, QPointer<QObject>> m_jobs;
};

// Start-up's part: the command line reaches this process's core from here on (the window's and
// the headless client's alike).
void startControl(uiengine::Messenger *messenger);

} // namespace lumivane
