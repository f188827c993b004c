#include "app/platform/login_task_windows.h"

#include "app/platform/com_pointer_windows.h"

#include <QDir>
#include <QRegularExpression>

#include <windows.h>
#include <lmcons.h>
#include <oleauto.h>
#define SECURITY_WIN32
#include <secext.h>
#include <taskschd.h>

#include <functional>

namespace lumivane::login_task {
namespace {

constexpr wchar_t kFolderName[] = L"Lumivane";
constexpr wchar_t kFolderPath[] = L"\\Lumivane";
// Each task made is also named here, so that the uninstaller finds every user's task even where
// the scheduler cannot list a folder's tasks (Wine).
constexpr wchar_t kRecordKey[] = L"Software\\Lumivane\\Login tasks";
constexpr wchar_t kProductKey[] = L"Software\\Lumivane";

void record(const QString &name, bool present)
{
    const std::wstring value = name.toStdWString();
    if (present) {
        const DWORD one = 1;
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRecordKey, value.c_str(), REG_DWORD, &one, sizeof one);
    } else {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kRecordKey, value.c_str());
    }
}

QStringList recorded()
{
    QStringList names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRecordKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    wchar_t name[512];
    for (DWORD i = 0;; ++i) {
        DWORD size = DWORD(std::size(name));
        if (RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names << QString::fromWCharArray(name, int(size));
    }
    RegCloseKey(key);
    return names;
}


struct Bstr
{
    BSTR text;
    explicit Bstr(const QString &value) : text(SysAllocString(reinterpret_cast<const OLECHAR *>(value.utf16()))) {}
    explicit Bstr(const wchar_t *value) : text(SysAllocString(value)) {}
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    ~Bstr() { SysFreeString(text); }
};

QString comError(const QString &what, HRESULT result)
{
    return QStringLiteral("%1 (Task Scheduler error 0x%2)").arg(what).arg(quint32(result), 8, 16, QLatin1Char('0'));
}

QString userName()
{
    wchar_t buffer[UNLEN + 1];
    DWORD size = UNLEN + 1;
    return GetUserNameW(buffer, &size) ? QString::fromWCharArray(buffer) : QStringLiteral("user");
}

// DOMAIN\user, as the scheduler names accounts.
QString accountName()
{
    wchar_t buffer[512];
    ULONG size = ULONG(std::size(buffer));
    return GetUserNameExW(NameSamCompatible, buffer, &size) ? QString::fromWCharArray(buffer) : userName();
}

// Runs `work` with a connected scheduler and our folder (made when `create`); COM is set up for
// the call when the thread has not done it already.
bool withFolder(bool create, QString *error, const std::function<bool(ITaskFolder *, QString *)> &work)
{
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const auto done = [&](bool ok) {
        if (SUCCEEDED(initialised))
            CoUninitialize();
        return ok;
    };
    ComPointer<ITaskService> service;
    HRESULT result = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                      service.outAny());
    const VARIANT none{};
    if (SUCCEEDED(result))
        result = service->Connect(none, none, none, none);
    if (FAILED(result)) {
        if (error)
            *error = comError(QStringLiteral("cannot reach the Task Scheduler"), result);
        return done(false);
    }
    ComPointer<ITaskFolder> folder;
    Bstr path(kFolderPath);
    result = service->GetFolder(path.text, folder.out());
    if (FAILED(result)) {
        if (!create)
            return done(true); // no folder, so no task of ours
        ComPointer<ITaskFolder> root;
        Bstr rootPath(L"\\");
        Bstr name(kFolderName);
        result = service->GetFolder(rootPath.text, root.out());
        if (SUCCEEDED(result))
            result = root->CreateFolder(name.text, none, folder.out());
        if (FAILED(result)) {
            if (error)
                *error = comError(QStringLiteral("cannot make the Task Scheduler folder \\Lumivane"), result);
            return done(false);
        }
    }
    return done(work(folder.p, error));
}

bool deleteTask(ITaskFolder *folder, const QString &name, QString *error)
{
    Bstr task(name);
    const HRESULT result = folder->DeleteTask(task.text, 0);
    if (FAILED(result) && result != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        if (error)
            *error = comError(QStringLiteral("cannot remove the task \\Lumivane\\%1").arg(name), result);
        return false;
    }
    return true;
}

} // namespace

QString taskName()
{
    // Task names take no backslashes, slashes or colons.
    return QStringLiteral("Start at login (%1)").arg(userName().remove(QRegularExpression(QStringLiteral("[\\\\/:]"))));
}

QString taskPath()
{
    return QString::fromWCharArray(kFolderPath) + u'\\' + taskName();
}

QByteArray taskDefinition(const QString &program, const QString &user)
{
    const QString text =
        QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
            "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
            "  <RegistrationInfo><Description>Starts Lumivane when you log in.</Description></RegistrationInfo>\n"
            "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>%1</UserId></LogonTrigger></Triggers>\n"
            "  <Principals><Principal><UserId>%1</UserId><LogonType>InteractiveToken</LogonType>"
            "<RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n"
            "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
            "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
            "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>\n"
            "  <Actions><Exec><Command>%2</Command></Exec></Actions>\n"
            "</Task>\n")
            .arg(user.toHtmlEscaped(), QDir::toNativeSeparators(program).toHtmlEscaped());
    return text.toUtf8();
}

bool registerTask(const QString &program, QString *error)
{
    return withFolder(true, error, [&](ITaskFolder *folder, QString *failure) {
        Bstr name(taskName());
        Bstr definition(QString::fromUtf8(taskDefinition(program, accountName())));
        const VARIANT none{};
        ComPointer<IRegisteredTask> task;
        const HRESULT result = folder->RegisterTask(name.text, definition.text, TASK_CREATE_OR_UPDATE, none, none,
                                                    TASK_LOGON_INTERACTIVE_TOKEN, none, task.out());
        if (FAILED(result) && failure)
            *failure = comError(QStringLiteral("cannot register the task %1").arg(taskPath()), result);
        if (SUCCEEDED(result))
            record(taskName(), true);
        return SUCCEEDED(result);
    });
}

bool removeTask(QString *error)
{
    return withFolder(false, error, [](ITaskFolder *folder, QString *failure) {
        if (!deleteTask(folder, taskName(), failure))
            return false;
        record(taskName(), false);
        return true;
    });
}

bool removeAllTasks(QString *error)
{
    const bool removed = withFolder(false, error, [](ITaskFolder *folder, QString *failure) {
        ComPointer<IRegisteredTaskCollection> tasks;
        LONG count = 0;
        bool ok = true;
        QStringList names = recorded();
        if (SUCCEEDED(folder->GetTasks(TASK_ENUM_HIDDEN, tasks.out())) && SUCCEEDED(tasks->get_Count(&count))) {
            for (LONG i = 1; i <= count; ++i) {
                VARIANT index{};
                index.vt = VT_I4;
                index.lVal = i;
                ComPointer<IRegisteredTask> task;
                BSTR name = nullptr;
                if (SUCCEEDED(tasks->get_Item(index, task.out())) && SUCCEEDED(task->get_Name(&name)) &&
                    !names.contains(QString::fromWCharArray(name)))
                    names << QString::fromWCharArray(name);
                SysFreeString(name);
            }
        }
        for (const QString &name : names)
            ok = deleteTask(folder, name, failure) && ok;
        return ok;
    });
    if (!removed)
        return false;
    // The folder itself, now empty.
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ComPointer<ITaskService> service;
    ComPointer<ITaskFolder> root;
    const VARIANT none{};
    Bstr rootPath(L"\\");
    Bstr name(kFolderName);
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                   service.outAny())) &&
        SUCCEEDED(service->Connect(none, none, none, none)) && SUCCEEDED(service->GetFolder(rootPath.text, root.out())))
        root->DeleteFolder(name.text, 0);
    if (SUCCEEDED(initialised))
        CoUninitialize();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRecordKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProductKey); // only when nothing else is left in it
    return true;
}

bool isRegistered()
{
    bool found = false;
    withFolder(false, nullptr, [&found](ITaskFolder *folder, QString *) {
        Bstr name(taskName());
        ComPointer<IRegisteredTask> task;
        found = SUCCEEDED(folder->GetTask(name.text, task.out()));
        return true;
    });
    return found;
}

} // namespace lumivane::login_task
