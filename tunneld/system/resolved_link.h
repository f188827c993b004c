#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// The tunnel's link as systemd-resolved knows it, set over its D-Bus API (no program run): the
// tunnel's servers, "~." so that every name is looked up there (the network's own search domains
// still go where resolved routes them), the default route for DNS, and none of DNS-over-TLS, LLMNR
// or mDNS on it; reverted whole when the tunnel goes. resolved forgets a link that disappears by
// itself, so only a link that is still ours is reverted.
namespace lumivane::tunneld {

struct ResolvedSettings
{
    int interfaceIndex = 0;
    QStringList servers; // IP addresses
    QStringList domains; // search domains of the configuration
};

// Empty, or why resolved refused or did not answer.
QCoro::Task<QString> applyResolvedLink(ResolvedSettings settings);
QCoro::Task<QString> revertResolvedLink(int interfaceIndex);

inline constexpr const char *kResolvedService = "org.freedesktop.resolve1";

// The wire forms of SetLinkDNS's a(iay) and SetLinkDomains' a(sb).
struct ResolvedAddress
{
    qint32 family = 0; // AF_INET or AF_INET6
    QByteArray address;
};
struct ResolvedDomain
{
    QString name;
    bool routingOnly = false;
};
QDBusArgument &operator<<(QDBusArgument &argument, const ResolvedAddress &value);
const QDBusArgument &operator>>(const QDBusArgument &argument, ResolvedAddress &value);
QDBusArgument &operator<<(QDBusArgument &argument, const ResolvedDomain &value);
const QDBusArgument &operator>>(const QDBusArgument &argument, ResolvedDomain &value);
void registerResolvedTypes();

} // namespace lumivane::tunneld

Q_DECLARE_METATYPE(lumivane::tunneld::ResolvedAddress)
Q_DECLARE_METATYPE(lumivane::tunneld::ResolvedDomain)
