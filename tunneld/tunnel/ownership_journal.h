#pragma once

#include "system/policy_rules.h"
#include "system/tunnel_routes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the daemon brought up, written down before each step is taken, so that a daemon that
// was killed half-way knows on restart exactly what is its own: the interface (by index, kind and
// wireguard-go's pid), its addresses and routes, the policy rules of its mark, its nftables tables
// and its DNS entry. Interfaces, rules and entries of other programs look alike and may carry the
// same names; nothing that is not written here is ever touched.
namespace lumivane::tunneld {

struct OwnedRoute
{
    Prefix destination;
    quint32 table = 0;
    bool operator==(const OwnedRoute &) const = default;
};

struct OwnedTable
{
    QByteArray family; // "ip" or "ip6"
    qint64 handle = 0; // 0 while the step that makes it has not reported back
    bool operator==(const OwnedTable &) const = default;
};

struct OwnedTunnel
{
    enum class Phase { Starting, Up, Stopping };

    QString name;
    Phase phase = Phase::Starting;
    QString pending; // the step being taken when the record was written; empty between steps
    int index = 0;
    QString kind;
    qint64 pid = 0; // wireguard-go's
    quint32 mark = 0;
    QByteArray configDigest; // of the configuration it runs, to tell a repeated start from a new one
    QList<Prefix> addresses;
    QList<OwnedRoute> routes;
    QList<OurRule> rules;
    QList<OwnedTable> tables;
    QStringList dnsEntries;  // resolvconf's
    QString dnsManager;      // whom the DNS went to; empty (with entries) in records of older daemons
    QStringList dnsValues;   // what it was set to, to keep it set after a restart
    QByteArray split; // the exclusions' own record (split/), kept as they wrote it

    QByteArray toJson() const;
    static std::optional<OwnedTunnel> fromJson(const QByteArray &json);
};

// The record's file: replaced whole (written beside it, flushed to disk, renamed over it), 0600.
class OwnershipJournal
{
public:
    explicit OwnershipJournal(QString path) : m_path(std::move(path)) {}

    QString path() const { return m_path; }
    // Empty, or why the record could not be written.
    QString write(const OwnedTunnel &tunnel) const;
    std::optional<OwnedTunnel> read() const;
    bool exists() const;
    void remove() const;

private:
    QString m_path;
};

} // namespace lumivane::tunneld
