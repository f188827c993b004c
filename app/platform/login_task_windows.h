#pragma once

#include <QByteArray>
#include <QString>

namespace lumivane::login_task {

// Starting the client at logon through the Task Scheduler: an elevated program is never started
// from the Run key, but a task that runs with the highest privileges at the user's logon is.
// Our tasks live in the scheduler's folder "\Lumivane", one per user, and nothing else is ever
// changed there. Compiled into the application module (the setting) and the host (the
// uninstaller's clean-up).

// "Start at login (<user name>)", the current user's task.
QString taskName();
// "\Lumivane\Start at login (<user name>)".
QString taskPath();
// The task: at `user`'s logon, with the highest privileges the user has, run `program`.
QByteArray taskDefinition(const QString &program, const QString &user);
// Registers (or replaces) the current user's task. False with `error` set when it cannot.
bool registerTask(const QString &program, QString *error);
// Removes the current user's task; a task that is not there is no error.
bool removeTask(QString *error);
// Removes every task of ours and the folder (uninstalling).
bool removeAllTasks(QString *error);
// Whether the current user's task is there.
bool isRegistered();

} // namespace lumivane::login_task
