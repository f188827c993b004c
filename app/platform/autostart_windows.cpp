#include "app/platform/autostart.h"

#include "app/platform/login_task_windows.h"

#include <QCoreApplication>
#include <QDir>

#include <windows.h>

namespace lumivane::autostart {
namespace {

// Earlier versions wrote this Run value; Windows never starts an elevated program from it.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Lumivane";

} // namespace

QString entryPath()
{
    return QStringLiteral("Task Scheduler: ") + login_task::taskPath();
}

QByteArray entryFor(const QString &program)
{
    return login_task::taskDefinition(program, QStringLiteral("(the current user)"));
}

QString programToStart()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

bool apply(bool enabled, const QString &program, QString *error)
{
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    if (!enabled)
        return login_task::removeTask(error);
    // Registered again each time: the task then follows a program that has moved.
    return login_task::registerTask(program, error);
}

} // namespace lumivane::autostart
