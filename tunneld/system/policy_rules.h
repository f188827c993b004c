#pragma once

#include <QList>
#include <QString>

#include <optional>

// Policy routing of our own for a tunnel that takes all traffic: the tunnel's packets carry our
// mark and find the real default route; everything else looks up our table, whose default route
// is the tunnel, after the main table has had its say for anything more specific than a default.
// Both rules name our mark, so they are told apart from any other program's.
namespace lumivane::tunneld {

enum class RuleKind {
    LookupTunnelTable, // not fwmark M lookup M
    SuppressMainDefault, // not fwmark M lookup main suppress_prefixlength 0
    MainForMark, // fwmark M lookup main: what carries this mark goes around the tunnel
};

struct OurRule
{
    int family = 0; // AF_INET or AF_INET6
    RuleKind kind = RuleKind::LookupTunnelTable;
    quint32 mark = 0;

    bool operator==(const OurRule &) const = default;
};

// The mark, which is also our routing table's number, taken from a small fixed range of our own:
// the first one that no rule and no route on the system uses. 0 when all are taken.
quint32 chooseFreeMark();
inline constexpr quint32 kFirstMark = 0x4c560001;
inline constexpr int kMarkChoices = 16;

// Adds the rule: empty, or why it failed.
QString addRule(const OurRule &rule);
// Removes every rule of that family, kind and mark; the rules of other marks stay.
QString removeRule(const OurRule &rule);
// Which of our rules of this mark the system has now.
QList<OurRule> presentRules(quint32 mark);

// The priority the system gave our rule of that family, kind and mark; none while it has none.
std::optional<quint32> rulePriority(const OurRule &rule);

// Whether a policy rule of any family names this mark or table.
bool ruleUses(quint32 markOrTable);

} // namespace lumivane::tunneld
