#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// What the daemon brought up, so that it touches nothing else: its interface, known by index and
// kind, and the policy rules, firewall tables and DNS entry that its bring-up added. Interfaces,
// rules and entries of other programs look alike and may carry the same names.
namespace lumivane::tunneld {

struct PolicyRule
{
    QString family; // "-4" or "-6"
    qint64 priority = 0;
    QByteArray rule; // as `ip -j rule show` describes it, to recognise it again

    bool operator==(const PolicyRule &) const = default;
};

struct FirewallTable
{
    QString family;
    QString name;
    qint64 handle = 0; // unique per family; a table made again under the same name gets another

    bool operator==(const FirewallTable &) const = default;
};

// The routing rules, nftables tables and DNS entries of the kinds a wg-quick bring-up adds.
struct NetworkEntries
{
    QList<PolicyRule> rules;
    QList<FirewallTable> tables;
    QStringList dnsEntries;
};

// The entries of those kinds that the system has now for the interface name.
QCoro::Task<NetworkEntries> readNetworkEntries(QString interfaceName);
// What `after` has that `before` had not.
NetworkEntries addedEntries(const NetworkEntries &before, const NetworkEntries &after);
// Removes each of `entries` that the system still has exactly as recorded. DNS entries go by name
// only, so they are left alone when withDns is false (the name belongs to someone else by now).
QCoro::Task<> removeEntries(NetworkEntries entries, QString interfaceName, bool withDns);

inline constexpr const char *kKernelWireguard = "wireguard";
inline constexpr const char *kUserspaceWireguard = "wireguard-go"; // a tun device wireguard-go serves

// "wireguard", "wireguard-go", another link kind, or empty when there is no such interface.
QCoro::Task<QString> linkKind(QString interfaceName, QString wireguardRunDirectory);
bool isWireguardKind(const QString &kind);

struct OwnedTunnel
{
    QString name;
    int index = 0;
    QString kind;
    NetworkEntries entries;

    QByteArray toJson() const;
    static std::optional<OwnedTunnel> fromJson(const QByteArray &json);
};

} // namespace lumivane::tunneld
