#pragma once

#include <QByteArray>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Who is in charge of the machine's DNS, decided from what was read about it (readDnsFacts) by a
// pure function, so the order of the rules is tested as a table without any of those programs.
Q_DECLARE_LOGGING_CATEGORY(lcDns)

namespace lumivane::tunneld {

enum class DnsManagerKind {
    Resolved,       // systemd-resolved: per-link servers over D-Bus
    NetworkManager, // NetworkManager writes /etc/resolv.conf itself, without resolved
    Resolvconf,     // openresolv or Debian's resolvconf generates the file from entries
    File,           // nobody: a plain file, replaced and put back by us
};

// What the choice is made from.
struct DnsFacts
{
    // Where /etc/resolv.conf points (its link's target made absolute and clean); empty when it is
    // a plain file or missing.
    QString resolvConfTarget;
    // The file's first lines (what the resolver reads through the link, if one).
    QByteArray resolvConfHead;
    // Bus names that answer on the system bus.
    bool resolvedOnBus = false;
    bool networkManagerOnBus = false;
    // NetworkManager's DNS set-up as its DnsManager object tells it: "Mode" ("default",
    // "dnsmasq", "systemd-resolved", "none") and "RcManager" ("symlink", "file", "resolvconf",
    // "netconfig", "unmanaged"); empty when NetworkManager does not answer.
    QString networkManagerMode;
    QString networkManagerRcManager;
    // A resolvconf program is installed that is not systemd-resolved's under another name.
    bool resolvconfProgram = false;

    bool operator==(const DnsFacts &) const = default;
};

DnsManagerKind chooseDnsManager(const DnsFacts &facts);

// systemd-resolved runs but another manager is in charge of the file: programs that ask resolved
// (nss-resolve in nsswitch.conf, its bus API) bypass the file, so resolved gets the tunnel's link
// as well.
bool resolvedAnswersBeside(const DnsFacts &facts);

// The manager's name for logs and for the client ("systemd-resolved", "NetworkManager",
// "resolvconf", "resolv.conf").
QString dnsManagerName(DnsManagerKind kind);
std::optional<DnsManagerKind> dnsManagerFromName(const QString &name);

// Reads the facts from the machine: /etc/resolv.conf (or `resolvConfPath`), the system bus,
// NetworkManager's DnsManager properties, the resolvconf program. Blocks for at most a few
// hundred milliseconds when the bus is slow.
DnsFacts readDnsFacts(const QString &resolvConfPath = QStringLiteral("/etc/resolv.conf"));

// A call on the system bus without blocking the loop: the answer, or an error message (also when
// there is no bus).
QCoro::Task<QDBusMessage> systemBusCall(QDBusMessage call, int timeoutMs);

} // namespace lumivane::tunneld
