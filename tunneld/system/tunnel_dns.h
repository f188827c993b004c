#pragma once

#include "system/dns_choice.h"
#include "system/resolv_conf_file.h"
#include "system/resolved_link.h"

#include <QDBusServiceWatcher>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// The tunnel's DNS, handed to whoever is in charge of the machine's: systemd-resolved (per link,
// over D-Bus), NetworkManager or nobody (the file replaced and put back), or resolvconf (an entry
// of ours); where resolved runs beside one of the last three, its link is set as well. Chosen at each start from what the machine shows (dns_choice.h) and kept while the
// tunnel is up: set again when resolved comes back or someone rewrites the file, and handed to
// the new manager when another takes charge.
namespace lumivane::tunneld {

struct DnsRequest
{
    QString interfaceName;
    int interfaceIndex = 0;
    QStringList values;           // the configuration's DNS: servers and search domains
    bool takesAllTraffic = false; // only the tunnel's servers then, wherever a manager can say so
};

// What the DNS step set, as the tunnel's record keeps it to undo it.
struct AppliedDns
{
    QString manager;     // dnsManagerName(); empty when nothing was set
    QStringList entries; // resolvconf's entries

    bool operator==(const AppliedDns &) const = default;
};

class TunnelDns : public QObject
{
    Q_OBJECT
public:
    // `keptDirectory` keeps what resolv.conf was (it must outlive the daemon and a reboot).
    explicit TunnelDns(QString keptDirectory, QString resolvConfPath = QStringLiteral("/etc/resolv.conf"), QObject *parent = nullptr);
    ~TunnelDns() override;

    // Who is in charge now; logged when it changes.
    DnsManagerKind choose();
    // Why a tunnel of that name must not be started: its resolvconf entry would be another
    // program's. Empty when it may.
    QCoro::Task<QString> refusalFor(QString interfaceName);
    // What apply() will make, for the record to hold before it is made.
    AppliedDns plan(const DnsRequest &request);
    QCoro::Task<QString> apply(DnsRequest request, AppliedDns applied);
    // A tunnel of ours found up by a daemon started again: its DNS is kept from now on.
    void adopt(DnsRequest request, AppliedDns applied);
    // Undoes what `applied` says. resolved's settings go with a link that is gone, so only a link
    // still ours is reverted; with its name taken by someone else's link, only marked entries go.
    QCoro::Task<QString> revert(AppliedDns applied, int interfaceIndex, bool linkIsOurs, bool nameTaken);
    // A resolv.conf a daemon that is gone (killed, or the machine lost power) left replaced.
    void restoreLeftovers();

    // The manager the tunnel's DNS goes through now; empty while none is set.
    QString activeManager() const;
    // The manager in charge when last looked.
    QString chosenManager() const;

signals:
    // What is set changed without a start or stop: the record must say so.
    void appliedChanged(lumivane::tunneld::AppliedDns applied);
    // activeManager() or chosenManager() changed.
    void reportChanged();

private:
    QCoro::Task<QString> applyNow(DnsRequest request, AppliedDns applied);
    // resolved's link too, where resolved runs beside the manager in charge (dns_choice.h).
    QCoro::Task<> applyBesideResolved(DnsRequest request);
    static ResolvedSettings resolvedSettings(const DnsRequest &request);
    QCoro::Task<QString> revertNow(AppliedDns applied, int interfaceIndex, bool linkIsOurs, bool nameTaken);
    QCoro::Task<> keep();
    void noteEvent(bool resolvedBack);
    QByteArray fileContent(const DnsRequest &request) const;

    QString m_resolvConfPath;
    ResolvConfFile m_file;
    std::optional<DnsManagerKind> m_chosen;
    DnsFacts m_facts;
    std::optional<DnsRequest> m_request; // while the tunnel's DNS is set
    AppliedDns m_applied;
    std::unique_ptr<QDBusServiceWatcher> m_services;
    QFileSystemWatcher m_files;
    QTimer m_settle;
    bool m_resolvedBack = false;
    bool m_keeping = false;
};

} // namespace lumivane::tunneld

Q_DECLARE_METATYPE(lumivane::tunneld::AppliedDns)
