#include "system/resolvconf_entry.h"

#include "system/system_tools.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

namespace lumivane::tunneld {

using namespace std::chrono_literals;

namespace {

const QString kResolvconf = QStringLiteral("resolvconf");
// resolvconf keeps comment lines of an entry as given and leaves them out of resolv.conf.
const QByteArray kOurMark = QByteArrayLiteral("# added by lumivane-tunneld");
const QString kOurPrefix = QStringLiteral("lumivane.");
const QString kDebianInterfaceOrder = QStringLiteral("/etc/resolvconf/interface-order");

} // namespace

QString dnsEntryName(const QString &interfaceName)
{
    // Debian's resolvconf orders entries by patterns such as "tun*"; the first such pattern names
    // the prefix that sorts an entry among the tunnels. openresolv keeps no such file.
    QFile order(kDebianInterfaceOrder);
    if (order.open(QIODevice::ReadOnly)) {
        static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("([A-Za-z0-9-]+)\\*")));
        for (const QByteArray &line : order.readAll().split('\n')) {
            const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(line.trimmed()));
            if (match.hasMatch())
                return match.captured(1) + u'.' + kOurPrefix + interfaceName;
        }
    }
    return kOurPrefix + interfaceName;
}

QCoro::Task<QString> addDnsEntry(QString entry, QStringList dnsValues, bool exclusive)
{
    QByteArray servers;
    QStringList domains;
    for (const QString &value : std::as_const(dnsValues)) {
        if (QHostAddress(value).isNull())
            domains.append(value);
        else
            servers += "nameserver " + value.toLatin1() + '\n';
    }
    QByteArray text = kOurMark + '\n' + servers;
    if (!domains.isEmpty())
        text += "search " + domains.join(u' ').toLatin1() + '\n';
    // -m 0: ahead of other entries; -x: these servers only, for a tunnel that takes everything
    // (a split tunnel leaves the network's own servers for the rest).
    QStringList arguments{QStringLiteral("-a"), entry, QStringLiteral("-m"), QStringLiteral("0")};
    if (exclusive)
        arguments.append(QStringLiteral("-x"));
    const ProcessResult added = co_await runTool(kResolvconf, arguments, 10s, text);
    co_return added.ok() ? QString() : QStringLiteral("resolvconf could not add %1: %2").arg(entry, added.failureText());
}

QCoro::Task<QString> removeDnsEntry(QString entry)
{
    const QStringList arguments{QStringLiteral("-d"), entry, QStringLiteral("-f")};
    const ProcessResult removed = co_await runTool(kResolvconf, arguments, 10s);
    co_return removed.ok() ? QString() : QStringLiteral("resolvconf could not remove %1: %2").arg(entry, removed.failureText());
}

QCoro::Task<QStringList> dnsEntries()
{
    const QStringList arguments{QStringLiteral("-i")};
    const ProcessResult listed = co_await runTool(kResolvconf, arguments, 10s);
    co_return QString::fromUtf8(listed.out).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

QCoro::Task<bool> isOurDnsEntry(QString entry)
{
    // Debian's resolvconf keeps no comments of an entry and lists all entries at once: there the
    // prefix, which no other program uses, is the mark.
    if (QFile::exists(kDebianInterfaceOrder))
        co_return entry.startsWith(kOurPrefix) || entry.contains(u'.' + kOurPrefix);
    const QStringList arguments{QStringLiteral("-l"), entry};
    const ProcessResult listed = co_await runTool(kResolvconf, arguments, 10s);
    co_return listed.ok() && listed.out.split('\n').contains(kOurMark);
}

} // namespace lumivane::tunneld
