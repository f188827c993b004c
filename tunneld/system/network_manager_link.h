#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// NetworkManager and the tunnel's link: the package's drop-in keeps NetworkManager's hands off
// the default name, and the daemon checks it for whatever name the link has (an initialised name
// the drop-in does not list), so NetworkManager neither configures the link nor replaces the DNS
// set on it. All over D-Bus; nothing to do where NetworkManager is not running.
namespace lumivane::tunneld {

inline constexpr const char *kNetworkManagerService = "org.freedesktop.NetworkManager";

// Empty when the link is unmanaged (or NetworkManager does not know it); otherwise why it could
// not be made so.
QCoro::Task<QString> keepLinkUnmanaged(QString interfaceName);
// Asks NetworkManager to write /etc/resolv.conf from what it knows now.
QCoro::Task<QString> rewriteNetworkManagerDns();

// What NetworkManager's own check of the network says: "full", "portal" (the network wants a
// sign-in page seen), "limited", "none" or "unknown"; empty where NetworkManager does not answer.
// `checkNow` has it check again first (its check is plain HTTP and goes out unmarked).
QCoro::Task<QString> networkManagerConnectivity(bool checkNow);

} // namespace lumivane::tunneld
