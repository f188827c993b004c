#include "host/windows/tunnel_service_manager.h"

#include "host/windows/configuration_folder.h"
#include "host/windows/system_locations.h"

#include "tunnel/tunnel_config.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <shellapi.h>

#include <memory>
#include <vector>

namespace lumivane::host {
namespace {

constexpr std::chrono::milliseconds kPollInterval{100};
// How long a service may take to read its configuration before the file goes regardless.
constexpr std::chrono::milliseconds kStartLimit{120000};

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

QString failure(const QString &what, DWORD code)
{
    return what + QStringLiteral(": ") + systemText(code);
}

// What callers look for when a stop finds nothing to stop; the system's wording does not say it.
QString stopFailure(DWORD code)
{
    switch (code) {
    case ERROR_SERVICE_NOT_ACTIVE:
        return QStringLiteral("The tunnel's service is not active: ") + systemText(code);
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return QStringLiteral("The tunnel's service was not found: ") + systemText(code);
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

// The service's command line split by the system's rules, or nothing when it cannot be read.
std::optional<QStringList> commandOf(SC_HANDLE service)
{
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
        return std::nullopt;
    std::vector<std::byte> buffer(needed);
    auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed) || !config->lpBinaryPathName)
        return std::nullopt;
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(config->lpBinaryPathName, &count);
    if (!arguments)
        return std::nullopt;
    QStringList words;
    for (int i = 0; i < count; ++i)
        words << QString::fromWCharArray(arguments[i]);
    LocalFree(arguments);
    return words;
}

// Ours is a service that runs "/tunnelservice" on our configuration file: whatever else carries
// our name (a user's own service, another program's) is not ours to change.
bool runsOurConfiguration(SC_HANDLE service, const QString &configurationPath)
{
    const auto words = commandOf(service);
    return words && words->size() == 3 && words->at(1).compare(QLatin1String("/tunnelservice"), Qt::CaseInsensitive) == 0 &&
           QDir::toNativeSeparators(words->at(2)).compare(configurationPath, Qt::CaseInsensitive) == 0;
}

void forgetKey(const QString &configurationPath)
{
    DeleteFileW(configurationPath.toStdWString().c_str());
    DeleteFileW((configurationPath + QStringLiteral(".new")).toStdWString().c_str());
}

// Once the service has left "start pending" it has read its configuration (running) or given up
// (stopped): the file with the private key goes, and a service that did not start goes with it.
// Holds only copies, so it outlives the manager that started it.
QCoro::Task<void> forgetKeyOnceSettled(QString serviceName, QString configurationPath)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ServiceHandle service(
            manager ? OpenServiceW(manager.handle, serviceName.toStdWString().c_str(), SERVICE_QUERY_STATUS | DELETE) : nullptr);
        const auto status = service ? statusOf(service.handle) : std::nullopt;
        if (status && status->dwCurrentState == SERVICE_START_PENDING &&
            std::chrono::milliseconds(waited.elapsed()) < kStartLimit) {
            co_await QCoro::sleepFor(kPollInterval);
            continue;
        }
        forgetKey(configurationPath);
        if (status && status->dwCurrentState == SERVICE_STOPPED)
            DeleteService(service.handle);
        co_return;
    }
}

} // namespace

bool isValidTunnelName(const QString &name)
{
    static const QStringList devices = [] {
        QStringList names{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL")};
        for (int i = 1; i <= 9; ++i)
            names << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return names;
    }();
    // "con.conf" opens the console, whatever follows the dot.
    const QString stem = name.section(u'.', 0, 0);
    return tunneld::isValidInterfaceName(name) && !devices.contains(stem, Qt::CaseInsensitive) && !name.endsWith(u'.');
}

TunnelServiceManager::TunnelServiceManager() = default;

TunnelServiceManager::TunnelServiceManager(Options options) : m_options(std::move(options)) {}

std::optional<QString> TunnelServiceManager::initialize(const QString &name)
{
    // The name becomes part of a service name and a file name.
    if (!isValidTunnelName(name))
        return QStringLiteral("Invalid tunnel name \"%1\": use up to 15 letters, digits and _=+.-, not starting with -")
            .arg(name.left(40));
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
    QString directory = m_options.configurationDirectory;
    if (directory.isEmpty())
        directory = ConfigurationFolder::standardPath();
    return QDir::toNativeSeparators(directory + QLatin1Char('/') + m_name + QStringLiteral(".conf"));
}

QString TunnelServiceManager::serviceCommand(const QString &program) const
{
    return QStringLiteral("\"%1\" /tunnelservice \"%2\"").arg(QDir::toNativeSeparators(program), configurationPath());
}

QString TunnelServiceManager::program() const
{
    if (!m_options.serviceProgram.isEmpty())
        return QDir::toNativeSeparators(m_options.serviceProgram);
    return installedTunnelProgram().value_or(QString());
}

std::optional<QString> TunnelServiceManager::writeConfiguration(const QString &configuration) const
{
    const QString path = configurationPath();
    if (!QFileInfo(QDir::fromNativeSeparators(path)).isAbsolute())
        return QStringLiteral("The system names no ProgramData folder for the tunnel's configuration");
    // Checked before every write: the folder may have been replaced since the last one.
    if (auto problem = ConfigurationFolder::prepare(QFileInfo(QDir::fromNativeSeparators(path)).path()))
        return problem;
    // Written beside the real name and moved over it, so the service never reads half a file.
    const std::wstring target = path.toStdWString();
    const std::wstring temporary = target + L".new";
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failure(QStringLiteral("Cannot write %1").arg(path), GetLastError());
    const QByteArray bytes = configuration.toUtf8();
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) &&
                    written == DWORD(bytes.size()) && FlushFileBuffers(file);
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok || !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD why = ok ? GetLastError() : code;
        forgetKey(path);
        return failure(QStringLiteral("Cannot write %1").arg(path), why);
    }
    return std::nullopt;
}

QString TunnelServiceManager::serviceConfiguration(const tunneld::TunnelConfig &config, bool killSwitch)
{
    if (killSwitch)
        return config.render();
    tunneld::TunnelConfig halves = config;
    for (tunneld::PeerConfig &peer : halves.peers) {
        QStringList allowed;
        for (const QString &range : std::as_const(peer.allowedIps)) {
            const QString trimmed = range.trimmed();
            if (trimmed == QLatin1String("0.0.0.0/0"))
                allowed << QStringLiteral("0.0.0.0/1") << QStringLiteral("128.0.0.0/1");
            else if (trimmed == QLatin1String("::/0"))
                allowed << QStringLiteral("::/1") << QStringLiteral("8000::/1");
            else
                allowed << range;
        }
        peer.allowedIps = allowed;
    }
    return halves.render();
}

std::optional<QString> TunnelServiceManager::setGuard(bool killSwitch, bool allowLan) const
{
    if (stage() == QLatin1String("disconnected"))
        return std::nullopt;
    // A tunnel started before this client (m_killSwitch unknown) keeps what it was started with too.
    if (!m_killSwitch || killSwitch != *m_killSwitch)
        return QStringLiteral("On Windows the kill switch changes with the next connection: disconnect and connect again");
    if (killSwitch && allowLan)
        return QStringLiteral("On Windows the kill switch blocks the local network too: turn the kill switch off to reach it");
    return std::nullopt;
}

std::optional<QString> TunnelServiceManager::start(const QString &configuration, bool killSwitch)
{
    if (m_name.isEmpty())
        return QStringLiteral("The tunnel has no name yet: initialize it first");
    // The service runs as SYSTEM: it gets only what the Linux daemon would accept, written anew.
    const tunneld::ConfigParseResult parsed = tunneld::parseTunnelConfig(configuration);
    if (!parsed.config)
        return QStringLiteral("The tunnel's configuration was refused: ") + parsed.error;
    const QString serviceProgram = program();
    if (serviceProgram.isEmpty())
        return QStringLiteral(
            "WireGuard for Windows is not installed: install it (it provides wireguard.exe), then connect again");

    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager)
        return failure(QStringLiteral("Cannot reach the Service Control Manager"), GetLastError());
    const std::wstring name = serviceName().toStdWString();
    const QString path = configurationPath();
    ServiceHandle service(OpenServiceW(manager.handle, name.c_str(), SERVICE_ALL_ACCESS));
    if (service) {
        if (!runsOurConfiguration(service.handle, path))
            return QStringLiteral("A service named %1 exists that Lumivane did not make; Lumivane leaves it alone: "
                                  "remove it, then connect again")
                .arg(serviceName());
        const auto status = statusOf(service.handle);
        if (status && status->dwCurrentState != SERVICE_STOPPED)
            return systemText(ERROR_SERVICE_ALREADY_RUNNING);
    } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        return failure(QStringLiteral("Cannot open the tunnel's service"), GetLastError());
    }

    if (auto error = writeConfiguration(serviceConfiguration(*parsed.config, killSwitch)))
        return error;
    // From here on every way out that does not leave a starting service takes the key away.
    const auto giveUp = [&](const QString &error) {
        forgetKey(path);
        if (service)
            DeleteService(service.handle);
        return error;
    };
    const std::wstring command = serviceCommand(serviceProgram).toStdWString();
    const std::wstring displayName = L"Lumivane Tunnel: " + m_name.toStdWString();
    // As the tunnel manager asks of services that run its tunnels: the network stack first.
    constexpr wchar_t dependencies[] = L"Nsi\0TcpIp\0";
    if (service) {
        // A stopped service of ours from an earlier start: today's program and file.
        if (!ChangeServiceConfigW(service.handle, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, command.c_str(),
                                  nullptr, nullptr, dependencies, nullptr, nullptr, displayName.c_str()))
            return giveUp(failure(QStringLiteral("Cannot update the tunnel's service"), GetLastError()));
    } else {
        // Started on demand only: at boot there is no configuration to read.
        service = ServiceHandle(CreateServiceW(manager.handle, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                               command.c_str(), nullptr, nullptr, dependencies, nullptr, nullptr));
        if (!service)
            return giveUp(failure(QStringLiteral("Cannot install the tunnel's service"), GetLastError()));
        // The tunnel program grants itself firewall and routing rights through the service's own
        // security identifier; a system that cannot set it still runs the tunnel.
        SERVICE_SID_INFO sidInfo{SERVICE_SID_TYPE_UNRESTRICTED};
        ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo);
        wchar_t description[] = L"The WireGuard tunnel of the Lumivane VPN client";
        SERVICE_DESCRIPTIONW text{description};
        ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);
    }
    if (!StartServiceW(service.handle, 0, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_ALREADY_RUNNING) {
            forgetKeyOnceSettled(serviceName(), path);
            return systemText(code);
        }
        return giveUp(failure(QStringLiteral("Cannot start the tunnel's service"), code));
    }
    forgetKeyOnceSettled(serviceName(), path);
    m_killSwitch = killSwitch;
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> TunnelServiceManager::stop()
{
    if (m_name.isEmpty())
        co_return QStringLiteral("The tunnel has no name yet: initialize it first");
    const QString path = configurationPath();
    // Whatever the service does, the private key does not stay on disk.
    forgetKey(path);
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        co_return failure(QStringLiteral("Cannot reach the Service Control Manager"), GetLastError());
    const std::wstring name = serviceName().toStdWString();
    ServiceHandle service(
        OpenServiceW(manager.handle, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | DELETE));
    if (!service)
        co_return stopFailure(GetLastError());
    if (!runsOurConfiguration(service.handle, path))
        co_return QStringLiteral("The tunnel's service was not found: %1 runs another program, which Lumivane leaves alone")
            .arg(serviceName());
    const auto before = statusOf(service.handle);
    if (before && before->dwCurrentState == SERVICE_STOPPED) {
        DeleteService(service.handle);
        co_return stopFailure(ERROR_SERVICE_NOT_ACTIVE);
    }
    SERVICE_STATUS status{};
    if (!ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_NOT_ACTIVE)
            DeleteService(service.handle);
        co_return stopFailure(code);
    }

    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const auto now = statusOf(service.handle);
        if (!now)
            co_return failure(QStringLiteral("Cannot read the state of the tunnel's service"), GetLastError());
        if (now->dwCurrentState == SERVICE_STOPPED)
            break;
        if (std::chrono::milliseconds(waited.elapsed()) >= m_options.stopLimit) {
            DeleteService(service.handle); // goes once it has stopped after all
            co_return QStringLiteral("The tunnel's service did not stop within %1 seconds")
                .arg(m_options.stopLimit.count() / 1000.0);
        }
        co_await QCoro::sleepFor(kPollInterval);
    }
    DeleteService(service.handle);
    forgetKey(path);
    co_return std::nullopt;
}

QString TunnelServiceManager::stage() const
{
    if (m_name.isEmpty())
        return QStringLiteral("disconnected");
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return GetLastError() == ERROR_ACCESS_DENIED ? QStringLiteral("denied") : QStringLiteral("noConnection");
    const std::wstring name = serviceName().toStdWString();
    ServiceHandle service(OpenServiceW(manager.handle, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_DOES_NOT_EXIST)
            return QStringLiteral("disconnected");
        return code == ERROR_ACCESS_DENIED ? QStringLiteral("denied") : QStringLiteral("noConnection");
    }
    if (!runsOurConfiguration(service.handle, configurationPath()))
        return QStringLiteral("disconnected"); // someone else's tunnel is not ours to show
    const auto status = statusOf(service.handle);
    if (!status)
        return QStringLiteral("noConnection");
    // Read by now, or never to be read: a key left by a client that ended mid-start goes too.
    if (status->dwCurrentState == SERVICE_RUNNING || status->dwCurrentState == SERVICE_STOPPED)
        forgetKey(configurationPath());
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
