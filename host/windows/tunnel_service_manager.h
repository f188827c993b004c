#pragma once

#include <QCoroTask>
#include <QString>

#include <windows.h>

#include <chrono>
#include <optional>

namespace lumivane::host {

// A WireGuard tunnel as a Windows service, the way the WireGuard tunnel manager for Windows runs
// its tunnels: the service "WireGuardTunnel$<name>" runs `wireguard.exe /tunnelservice <conf>`,
// with the configuration in a folder that only administrators and SYSTEM may read. The stage is
// read from the service's state. Errors are readable texts: the system's own for a service that
// is already running (1056), not active (1062) or missing (1060), with the phrase callers look for.
class TunnelServiceManager
{
public:
    struct Options
    {
        // The program the service runs; empty: the installed tunnel manager's wireguard.exe.
        QString serviceProgram;
        // Where configurations are written; empty: "Lumivane\Tunnels" under %ProgramData%.
        QString configurationDirectory;
        // How long a stop may take before it counts as failed.
        std::chrono::milliseconds stopLimit{30000};
    };

    TunnelServiceManager();
    explicit TunnelServiceManager(Options options);

    // Chooses the tunnel; harmless when repeated, never touches a running service.
    std::optional<QString> initialize(const QString &name);
    // Writes the configuration, installs (or updates) the service and starts it; done once the
    // service is starting. An error text when it could not.
    std::optional<QString> start(const QString &configuration);
    // Stops the service, waits until it has stopped, then removes it and its configuration.
    QCoro::Task<std::optional<QString>> stop();
    // "connected", "connecting", "disconnecting", "disconnected", "noConnection" or "denied".
    QString stage() const;

    QString tunnelName() const { return m_name; }
    QString serviceName() const;
    QString configurationPath() const;

    // wireguard.exe of the installed tunnel manager (its App Paths entry, then %ProgramFiles%),
    // or nothing.
    static std::optional<QString> installedTunnelProgram();
    // Makes `directory` exist with an access list of administrators and SYSTEM only, inheriting
    // nothing. False with `error` set when it cannot.
    static bool secureDirectory(const QString &directory, QString *error);
    // The system's text for an error code, on one line.
    static QString systemText(DWORD code);

private:
    std::optional<QString> writeConfiguration(const QString &configuration) const;
    QString program() const;

    Options m_options;
    QString m_name;
};

} // namespace lumivane::host
