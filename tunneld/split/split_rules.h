#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <sys/types.h>

// The nftables text of the exclusions' table, inet lumivane_split. A packet from a socket of an
// excluded cgroup, owned by that cgroup's user, gets the exclusion mark (nft "socket cgroupv2"
// and "meta skuid"); conntrack keeps the mark, so the rest of its connection and the answers
// carry it too. The mark's own policy rule sends such packets by the main table; leaving by
// another link than the tunnel, they take that link's address (a socket may have picked the
// tunnel's before its packets were marked). Their DNS questions for the tunnel's resolvers go to
// the network's resolvers instead.
namespace lumivane::tunneld {

struct ExcludedCgroup
{
    QString nftPath; // as nft names it, under /sys/fs/cgroup
    int level = 0;   // its depth in the hierarchy
    uid_t uid = 0;   // only sockets of this user count

    bool operator==(const ExcludedCgroup &) const = default;
};

class SplitRules
{
public:
    static constexpr const char *kFamily = "inet";
    static constexpr const char *kTable = "lumivane_split";
    static constexpr const char *kMembersChain = "excluded";

    // The mark excluded packets carry: the tunnel's mark with a bit of its own, so that it is as
    // much ours as the tunnel's mark is, and never the tunnel's own.
    static quint32 markFor(quint32 tunnelMark) { return tunnelMark + kMarkBit; }
    static quint32 tunnelMarkOf(quint32 mark) { return mark - kMarkBit; }
    static constexpr quint32 kMarkBit = 0x8000;

    // The table's chains, for addTableWithHandle (which makes the table itself). The members come
    // separately (membersText), so that they change without the table's handle changing.
    static QByteArray chainsText(const QString &interfaceName, quint32 mark, const QList<QHostAddress> &tunnelDns,
                                 const QList<QHostAddress> &networkDns);
    // Replaces the members' rules in one transaction.
    static QByteArray membersText(quint32 mark, const QList<ExcludedCgroup> &members);
};

} // namespace lumivane::tunneld
