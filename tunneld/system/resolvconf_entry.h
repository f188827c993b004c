#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// The tunnel's DNS servers and search domains, handed to resolvconf (openresolv or Debian's) under
// an entry of our own prefix. resolvconf has no library, so this is the one DNS step that runs a
// program.
namespace lumivane::tunneld {

// The entry's name: "lumivane." and the interface's, so that no interface name a member chooses
// ("NetworkManager", "vc.inet") names another program's entry; behind the prefix Debian's
// resolvconf orders tunnels by, where it has one.
QString dnsEntryName(const QString &interfaceName);

// Servers are IP addresses; other DNS values of a configuration are search domains. `exclusive`:
// only these servers while the entry is there (the tunnel takes all traffic).
QCoro::Task<QString> addDnsEntry(QString entry, QStringList dnsValues, bool exclusive);
QCoro::Task<QString> removeDnsEntry(QString entry);
// The entries resolvconf holds now.
QCoro::Task<QStringList> dnsEntries();
// Whether the entry of that name is one this daemon added (it carries our mark line), and not
// another program's under the same name.
QCoro::Task<bool> isOurDnsEntry(QString entry);

} // namespace lumivane::tunneld
