/*
 * Runs one WireGuard tunnel as a Windows service and keeps no handle to it between calls: `start`,
 * `stop` and `stage` each open the Service Control Manager afresh. `initialize` must come first,
 * because the service name and the configuration path are both built from the name it stores.
 * `start` writes the configuration, then installs or updates the service that reads it; `stop`
 * ends the service before it removes both. `stage` maps the service's state to a word. In the
 * results of `initialize`, `start` and `stop`, no value means success.
 */
#include "host/windows/tunnel_service_manager.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace lumivane::host {
namespace {

constexpr auto kServicePrefix = "WireGuardTunnel$";
constexpr std::chrono::milliseconds kStopPollInterval{100};

// Full control for SYSTEM and the administrators, for this folder and everything in it; nothing
// inherited from above, so no other account keeps any access.
constexpr wchar_t kConfigurationFolderAccess[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Owns one handle, to the manager or to a service, and closes it once: copying is barred, and
// moving hands the duty to close over with the handle.
struct ServiceHandle
{
    SC_HANDLE handle = nullptr;
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
    ServiceHandle(const ServiceHandle &) = delete;
    ServiceHandle &operator=(const ServiceHandle &) = delete;
    ServiceHandle(ServiceHandle &&other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ServiceHandle &operator=(ServiceHandle &&other) noexcept
    {
        std::swap(handle, other.handle);
        return *this;
    }
    ~ServiceHandle()
    {
        if (handle)
            CloseServiceHandle(handle);
    }
    explicit operator bool() const { return handle != nullptr; }
};

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

QString failure(const QString &what, DWORD code)
{
    return what + QStringLiteral(": ") + TunnelServiceManager::systemText(code);
}

// What callers look for when a stop finds nothing to stop; the system's wording does not say it.
QString stopFailure(DWORD code)
{
    switch (code) {
    case ERROR_SERVICE_NOT_ACTIVE:
        return QStringLiteral("The tunnel's service is not active: ") + TunnelServiceManager::systemText(code);
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return QStringLiteral("The tunnel's service was not found: ") + TunnelServiceManager::systemText(code);
    default:
        return failure(QStringLiteral("Cannot stop the tunnel's service"), code);
    }
}

// No value means the query failed; the caller can then read the reason from GetLastError.
std::optional<SERVICE_STATUS> statusOf(SC_HANDLE service)
{
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
        return std::nullopt;
    return status;
}

} // namespace

TunnelServiceManager::TunnelServiceManager() = default;

TunnelServiceManager::TunnelServiceManager(Options options) : m_options(std::move(options)) {}

QString TunnelServiceManager::systemText(DWORD code)
{
    wchar_t *text = nullptr;
    // The system allocates the buffer, so the address of `text` is passed. Inserts are ignored
    // because no arguments are given for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // System messages end in a line break, which simplifying removes. A failed lookup leaves
    // `text` null.
    QString result = text ? QString::fromWCharArray(text).simplified() : QString();
    LocalFree(text);
    return result.isEmpty() ? QStringLiteral("error %1").arg(code) : result;
}

std::optional<QString> TunnelServiceManager::initialize(const QString &name)
{
    // The name becomes part of a service name and a file name.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_=+.-]{1,32}$"));
    // A refusal leaves the name chosen before in place. An empty name, one of 33 letters or one
    // with a space or backslash is refused.
    if (!valid.match(name).hasMatch())
        return QStringLiteral("Invalid tunnel name \"%1\": use up to 32 letters, digits and _=+.-").arg(name);
    m_name = name;
    return std::nullopt;
}

QString TunnelServiceManager::serviceName() const
{
    // The name `home` gives `WireGuardTunnel$home`.
    return QLatin1String(kServicePrefix) + m_name;
}

QString TunnelServiceManager::configurationPath() const
{
    // Worked out anew on each call; `start` and `stop` must get the same answer, or the file
    // written by one is not the file deleted by the other.
    QString directory = m_options.configurationDirectory;
    if (directory.isEmpty())
        directory = qEnvironmentVariable("ProgramData", QStringLiteral("C:\\ProgramData")) + QStringLiteral("\\Lumivane\\Tunnels");
    return QDir::toNativeSeparators(directory + QLatin1Char('/') + m_name + QStringLiteral(".conf"));
}

std::optional<QString> TunnelServiceManager::installedTunnelProgram()
{
    wchar_t buffer[MAX_PATH * 2];
    DWORD size = sizeof buffer;
    // The null value name reads the key's default value, where App Paths keeps the program's path;
    // the flag picks the 64-bit view of the registry even for a 32-bit process.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\wireguard.exe", nullptr,
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size) == ERROR_SUCCESS) {
        const QString path = QString::fromWCharArray(buffer).remove(QLatin1Char('"'));
        if (QFileInfo(path).isFile())
            return QDir::toNativeSeparators(path);
    }
    // In a 32-bit process on 64-bit Windows ProgramFiles names the x86 folder, so ProgramW6432,
    // the 64-bit one, is tried first.
    for (const char *variable : {"ProgramW6432", "ProgramFiles"}) {
        const QString root = qEnvironmentVariable(variable);
        const QString path = root + QStringLiteral("\\WireGuard\\wireguard.exe");
        // With the variable unset the path would be \WireGuard\wireguard.exe on the current drive,
        // so an empty root is passed over.
        if (!root.isEmpty() && QFileInfo(path).isFile())
            return QDir::toNativeSeparators(path);
    }
    return std::nullopt;
}

QString TunnelServiceManager::program() const
{
    if (!m_options.serviceProgram.isEmpty())
        return QDir::toNativeSeparators(m_options.serviceProgram);
    return installedTunnelProgram().value_or(QString());
}

bool TunnelServiceManager::secureDirectory(const QString &directory, QString *error)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kConfigurationFolderAccess, SDDL_REVISION_1, &descriptor, nullptr)) {
        if (error)
            *error = failure(QStringLiteral("Cannot describe the access rules of %1").arg(directory), GetLastError());
        return false;
    }
    // The conversion allocates the descriptor with LocalAlloc; this frees it on every return
    // below. `acl` points into it, so it has to live until the rules are set.
    std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
    const QString native = QDir::toNativeSeparators(directory);
    QDir().mkpath(QFileInfo(QDir::fromNativeSeparators(directory)).path()); // the folder above; ours is made below
    // Passing the descriptor at creation means a new folder never exists, even briefly, with rules
    // inherited from its parent.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (!CreateDirectoryW(wide(native).c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
        if (error)
            *error = failure(QStringLiteral("Cannot create %1").arg(native), GetLastError());
        return false;
    }
    // A folder that was already there gets the same rules, whatever it had before.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    std::wstring path = wide(native);
    // The protected flag cuts off inheritance from the parent. The error code is the return value
    // itself, so GetLastError is not asked.
    const DWORD status = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, acl, nullptr);
    if (status != ERROR_SUCCESS) {
        if (error)
            *error = failure(QStringLiteral("Cannot restrict access to %1").arg(native), status);
        return false;
    }
    return true;
}

std::optional<QString> TunnelServiceManager::writeConfiguration(const QString &configuration) const
{
    const QString path = configurationPath();
    QString error;
    // The folder is restricted before a byte is written, as the configuration holds the tunnel's
    // private key.
    if (!secureDirectory(QFileInfo(QDir::fromNativeSeparators(path)).path(), &error))
        return error;
    // Written beside the real name and moved over it, so the service never reads half a file.
    const std::wstring target = wide(path);
    const std::wstring temporary = target + L".new";
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failure(QStringLiteral("Cannot write %1").arg(path), GetLastError());
    const QByteArray bytes = configuration.toUtf8();
    DWORD written = 0;
    // A short write counts as a failure, and the flush puts the bytes on disk before the move
    // makes them the real file.
    const bool ok = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) && written == DWORD(bytes.size()) &&
                    FlushFileBuffers(file);
    // Kept before CloseHandle, which may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok || !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // When the writing succeeded it was the move that failed, and its error is still the last
        // one. DeleteFileW has to come after, as it could replace that error.
        const DWORD why = ok ? GetLastError() : code;
        DeleteFileW(temporary.c_str());
        return failure(QStringLiteral("Cannot write %1").arg(path), why);
    }
    return std::nullopt;
}

// The name, the program and the service's state are checked before the disk is touched, so a
// missing program or a running service leaves the existing configuration file as it was.
std::optional<QString> TunnelServiceManager::start(const QString &configuration)
{
    if (m_name.isEmpty())
        return QStringLiteral("The tunnel has no name yet: initialize it first");
    const QString serviceProgram = program();
    if (serviceProgram.isEmpty())
        return QStringLiteral("WireGuard for Windows is not installed: install it (it provides wireguard.exe), then connect again");

    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager)
        return failure(QStringLiteral("Cannot reach the Service Control Manager"), GetLastError());
    const std::wstring name = wide(serviceName());
    ServiceHandle service(OpenServiceW(manager.handle, name.c_str(), SERVICE_ALL_ACCESS));
    if (service) {
        // Pending states count as running too. When the state cannot be read the start goes on,
        // and StartServiceW below has the last word.
        const auto status = statusOf(service.handle);
        if (status && status->dwCurrentState != SERVICE_STOPPED)
            return systemText(ERROR_SERVICE_ALREADY_RUNNING);
    } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        return failure(QStringLiteral("Cannot open the tunnel's service"), GetLastError());
    }

    if (auto error = writeConfiguration(configuration))
        return error;
    // Quotes keep a path with spaces whole, such as one under C:\Program Files. The service
    // program gets the configuration's path as its argument, not the text.
    const std::wstring command =
        L"\"" + wide(serviceProgram) + L"\" /tunnelservice \"" + wide(configurationPath()) + L"\"";
    const std::wstring displayName = L"WireGuard Tunnel: " + wide(m_name);
    if (service) {
        // A stopped service from an earlier start: same service, today's program and file.
        if (!ChangeServiceConfigW(service.handle, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, displayName.c_str()))
            return failure(QStringLiteral("Cannot update the tunnel's service"), GetLastError());
    } else {
        // Demand start: the tunnel comes up when asked, not with the system. The new handle moves
        // into `service`, so the start below serves both branches.
        service = ServiceHandle(CreateServiceW(manager.handle, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                               command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service)
            return failure(QStringLiteral("Cannot install the tunnel's service"), GetLastError());
        // The service's own security identifier lets the tunnel program be granted rights of its
        // own; a system that cannot set it still runs the tunnel.
        SERVICE_SID_INFO sidInfo{SERVICE_SID_TYPE_UNRESTRICTED};
        ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo);
    }
    // Returns once the start is accepted, while the service may still be in its start-pending
    // state; `stage` shows how it goes on.
    if (!StartServiceW(service.handle, 0, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_ALREADY_RUNNING)
            return systemText(code);
        return failure(QStringLiteral("Cannot start the tunnel's service"), code);
    }
    return std::nullopt;
}

// A coroutine that uses the object's name and options after its waits, so the object must outlive
// the task. The handles live in its frame and close when it ends.
QCoro::Task<std::optional<QString>> TunnelServiceManager::stop()
{
    if (m_name.isEmpty())
        co_return QStringLiteral("The tunnel has no name yet: initialize it first");
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        co_return failure(QStringLiteral("Cannot reach the Service Control Manager"), GetLastError());
    const std::wstring name = wide(serviceName());
    ServiceHandle service(OpenServiceW(manager.handle, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service)
        co_return stopFailure(GetLastError());
    SERVICE_STATUS status{};
    // This only asks for the stop; the service may go on for a while as stop-pending, which the
    // loop below waits out.
    if (!ControlService(service.handle, SERVICE_CONTROL_STOP, &status))
        co_return stopFailure(GetLastError());

    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // The state is looked at before the clock, so a service that stopped during the last pause
        // counts as stopped even when the limit has passed.
        const auto now = statusOf(service.handle);
        if (!now)
            co_return failure(QStringLiteral("Cannot read the state of the tunnel's service"), GetLastError());
        if (now->dwCurrentState == SERVICE_STOPPED)
            break;
        if (std::chrono::milliseconds(waited.elapsed()) >= m_options.stopLimit)
            co_return QStringLiteral("The tunnel's service did not stop within %1 seconds")
                .arg(m_options.stopLimit.count() / 1000.0);
        // Control goes back to the event loop during the pause, so the thread is not blocked.
        co_await QCoro::sleepFor(kStopPollInterval);
    }
    // Nothing of the tunnel stays behind: neither the service nor the file with its private key.
    DeleteService(service.handle);
    // The service that read the file has stopped by now. Its entry disappears once the open
    // handles to it are closed, ours at the end of this coroutine.
    DeleteFileW(wide(configurationPath()).c_str());
    co_return std::nullopt;
}

// Sees changes made outside this class too, as nothing is remembered. Failures are told apart as
// `denied` for missing rights and `noConnection` for the rest.
QString TunnelServiceManager::stage() const
{
    if (m_name.isEmpty())
        return QStringLiteral("disconnected");
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return GetLastError() == ERROR_ACCESS_DENIED ? QStringLiteral("denied") : QStringLiteral("noConnection");
    const std::wstring name = wide(serviceName());
    ServiceHandle service(OpenServiceW(manager.handle, name.c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD code = GetLastError();
        // Not an error: the tunnel was never started, or `stop` removed its service.
        if (code == ERROR_SERVICE_DOES_NOT_EXIST)
            return QStringLiteral("disconnected");
        return code == ERROR_ACCESS_DENIED ? QStringLiteral("denied") : QStringLiteral("noConnection");
    }
    const auto status = statusOf(service.handle);
    if (!status)
        return QStringLiteral("noConnection");
    switch (status->dwCurrentState) {
    case SERVICE_RUNNING:
        return QStringLiteral("connected");
    case SERVICE_START_PENDING:
        return QStringLiteral("connecting");
    case SERVICE_STOP_PENDING:
        return QStringLiteral("disconnecting");
    case SERVICE_STOPPED:
        return QStringLiteral("disconnected");
    default:
        return QStringLiteral("noConnection"); // paused or pausing: no traffic flows
    }
}

} // namespace lumivane::host
