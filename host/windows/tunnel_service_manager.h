#pragma once

#include <QCoroTask>
#include <QString>

#include <windows.h>

#include <chrono>
#include <optional>

namespace lumivane::tunneld {
struct TunnelConfig;
}

namespace lumivane::host {

// A WireGuard tunnel as a Windows service of our own: "LumivaneTunnel$<name>", run by the tunnel
// manager's `wireguard.exe /tunnelservice <folder>\<name>.conf`. The service's name is ours, so
// that a user's own tunnel of the same name ("WireGuardTunnel$<name>") is never mistaken for ours;
// and a service of our name is only changed, stopped or removed when its command line is the one
// we give it. The configuration is parsed by the same rules as on Linux and written anew from the
// parsed values, into a folder only SYSTEM and the administrators can reach, and the file (it
// holds the private key) is deleted as soon as the service has read it or failed to start, and at
// every stop. The stage is read from the service's state. Errors are readable texts: the
// system's own for a service that is already running (1056), not active (1062) or missing
// (1060), with the phrase callers look for.
//
// The guard is the tunnel manager's own: its service blocks everything outside the tunnel while
// it runs a configuration of one peer that takes all traffic (an AllowedIP of length 0), and
// nothing otherwise. So the kill switch holds from a start to its stop, whatever the tunnel does
// meanwhile; it cannot let the local network through; and a change reaches a tunnel only at its
// next start. Where a request asks for more than that, the answer says so.
class TunnelServiceManager
{
public:
    struct Options
    {
        // The program the service runs; empty: the installed tunnel manager's wireguard.exe.
        QString serviceProgram;
        // Where configurations are written; empty: ConfigurationFolder::standardPath().
        QString configurationDirectory;
        // How long a stop may take before it counts as failed.
        std::chrono::milliseconds stopLimit{30000};
    };

    static constexpr auto kServicePrefix = "LumivaneTunnel$";

    TunnelServiceManager();
    explicit TunnelServiceManager(Options options);

    // Chooses the tunnel; harmless when repeated, never touches a running service.
    std::optional<QString> initialize(const QString &name);
    // Checks and writes the configuration, installs (or updates) our service and starts it; done
    // once the service is starting. An error text when it could not. With the kill switch off,
    // a tunnel that takes all traffic takes it as two halves, so that no block is made.
    std::optional<QString> start(const QString &configuration, bool killSwitch = true);
    // The guard settings for the tunnel that runs: nothing when they are what holds for it (or no
    // tunnel of ours runs: the next start carries them), else what does not hold and why.
    std::optional<QString> setGuard(bool killSwitch, bool allowLan) const;
    // The configuration as the service gets it: written anew from the parsed values, every
    // AllowedIP of length 0 split in two halves when the kill switch is off.
    static QString serviceConfiguration(const tunneld::TunnelConfig &config, bool killSwitch);
    // Stops our service, waits until it has stopped, then removes it; the configuration file goes
    // whatever the service's state.
    QCoro::Task<std::optional<QString>> stop();
    // "connected", "connecting", "disconnecting", "disconnected", "noConnection" or "denied".
    // A service of our name that we did not make reads as "disconnected".
    QString stage() const;

    QString tunnelName() const { return m_name; }
    QString serviceName() const;
    QString configurationPath() const;
    // The command line our service runs: `"<program>" /tunnelservice "<configuration>"`.
    QString serviceCommand(const QString &program) const;

private:
    std::optional<QString> writeConfiguration(const QString &configuration) const;
    QString program() const;

    Options m_options;
    QString m_name;
    std::optional<bool> m_killSwitch; // as the tunnel that runs was started with
};

// The tunnel name's rules: an interface name as on Linux, which is also a plain file name on
// Windows (no device name such as CON or COM1).
bool isValidTunnelName(const QString &name);

} // namespace lumivane::host
