#pragma once

// system/: the kernel objects a tunnel is made of, one file a kind: the link (here), the
// WireGuard device (wireguard_device.h), addresses and routes (tunnel_routes.h), policy rules
// (policy_rules.h), the tunnel's nft table (tunnel_firewall.h), DNS (tunnel_dns.h, which hands
// it to the manager dns_choice.h finds: resolved_link.h, network_manager_link.h,
// resolvconf_entry.h, resolv_conf_file.h), and the netlink and libnftables wrappers they share. Each piece makes, finds and removes its own kind
// of object and reports errors as text; none knows the order of the steps, the ownership record
// or the guard, and none calls another job's folder.

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// The tunnel's network interface: a kernel WireGuard link when the kernel has WireGuard, else a
// tun device served by a wireguard-go process of ours.
namespace lumivane::tunneld {

inline constexpr const char *kKernelWireguard = "wireguard";
inline constexpr const char *kUserspaceWireguard = "wireguard-go"; // a tun device wireguard-go serves

struct LinkInfo
{
    int index = 0;
    QString name;
    QString kind; // the kernel's link kind: "wireguard", "tun", "veth", ... (empty for plain devices)
    bool up = false;
    // A tun device made to outlive its process (ip tuntap add): never one wireguard-go made.
    bool persistent = false;
};

std::optional<LinkInfo> findLink(const QString &name);
std::optional<LinkInfo> findLink(int index);

// False only where the kernel has no WireGuard module to load, as far as can be seen.
bool kernelMayHaveWireguard();

struct CreatedLink
{
    QString error; // empty on success
    int index = 0;
    QString kind;  // kKernelWireguard or kUserspaceWireguard
    qint64 pid = 0; // wireguard-go's, for the userspace kind
};

// Where wireguard-go keeps its control sockets.
struct LinkPaths
{
    QString wireguardRunDirectory = QStringLiteral("/var/run/wireguard");
    QString socketFor(const QString &name) const;
};

// Creates the interface: a kernel WireGuard link, or where the kernel refuses that kind, a tun
// device with a wireguard-go of ours. `started` is told wireguard-go's pid as soon as it is known (before the
// interface is ready), so that a record of it can be kept.
QCoro::Task<CreatedLink> createLink(QString name, LinkPaths paths, std::function<void(qint64)> started);

// "wireguard", "wireguard-go" (a tun device with wireguard-go's control socket), another kind,
// or empty when there is no interface of that name.
QString wireguardKind(const LinkInfo &link, const LinkPaths &paths);
bool isWireguardKind(const QString &kind);

// Sets the MTU and brings the link up: empty, or why not.
QString setLinkUp(int index, int mtu);

// Deletes the interface if `index` still names it, then waits for a wireguard-go of ours to go
// with it (it ends when its device goes). Empty, or why not.
QCoro::Task<QString> deleteLink(int index, QString name, qint64 pid, LinkPaths paths);

// Whether `pid` is a wireguard-go serving `name`, still running.
bool isOurWireguardGo(qint64 pid, const QString &name);

} // namespace lumivane::tunneld
