#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// The tunnel's DNS servers and search domains, handed to resolvconf under an entry named after the
// interface. resolvconf has no library, so this is the one step that runs a program.
namespace lumivane::tunneld {

// The entry's name: the interface's, behind the prefix resolvconf's interface order gives tunnels.
QString dnsEntryName(const QString &interfaceName);

// Servers are IP addresses; other DNS values of a configuration are search domains.
QCoro::Task<QString> addDnsEntry(QString entry, QStringList dnsValues);
QCoro::Task<QString> removeDnsEntry(QString entry);
// The entries resolvconf holds now.
QCoro::Task<QStringList> dnsEntries();
// Whether the entry of that name is one this daemon added (it carries our mark line), and not
// another program's under the same name.
QCoro::Task<bool> isOurDnsEntry(QString entry);

} // namespace lumivane::tunneld
