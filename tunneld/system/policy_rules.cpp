#include "system/policy_rules.h"

#include "system/netlink_socket.h"
#include "system/tunnel_routes.h"

#include <netlink/attr.h>
#include <netlink/msg.h>

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace lumivane::tunneld {

namespace {

struct SeenRule
{
    int family = 0;
    quint32 flags = 0;
    quint32 table = 0;
    bool hasMark = false;
    quint32 mark = 0;
    bool hasSuppress = false;
    quint32 suppress = 0;
    quint32 priority = 0;
    bool hasPriority = false;
};

SeenRule readRule(nlmsghdr *header)
{
    SeenRule seen;
    auto *rule = static_cast<fib_rule_hdr *>(nlmsg_data(header));
    seen.family = rule->family;
    seen.flags = rule->flags;
    seen.table = rule->table;
    nlattr *attrs[FRA_MAX + 1] = {};
    if (nlmsg_parse(header, sizeof(fib_rule_hdr), attrs, FRA_MAX, nullptr) < 0)
        return seen;
    if (attrs[FRA_TABLE])
        seen.table = nla_get_u32(attrs[FRA_TABLE]);
    if (attrs[FRA_FWMARK]) {
        seen.hasMark = true;
        seen.mark = nla_get_u32(attrs[FRA_FWMARK]);
    }
    if (attrs[FRA_SUPPRESS_PREFIXLEN]) {
        seen.suppress = nla_get_u32(attrs[FRA_SUPPRESS_PREFIXLEN]);
        seen.hasSuppress = seen.suppress != 0xffffffff; // the kernel reports "none" as all ones
    }
    if (attrs[FRA_PRIORITY]) {
        seen.hasPriority = true;
        seen.priority = nla_get_u32(attrs[FRA_PRIORITY]);
    }
    return seen;
}

bool isOurs(const SeenRule &seen, const OurRule &rule)
{
    if (seen.family != rule.family || !seen.hasMark || seen.mark != rule.mark)
        return false;
    if (rule.kind == RuleKind::MainForMark)
        return !(seen.flags & FIB_RULE_INVERT) && seen.table == RT_TABLE_MAIN && !seen.hasSuppress;
    if (!(seen.flags & FIB_RULE_INVERT))
        return false;
    if (rule.kind == RuleKind::LookupTunnelTable)
        return seen.table == rule.mark && !seen.hasSuppress;
    return seen.table == RT_TABLE_MAIN && seen.hasSuppress && seen.suppress == 0;
}

QList<SeenRule> listRules(int family)
{
    QList<SeenRule> rules;
    NetlinkSocket socket(NETLINK_ROUTE);
    nl_msg *message = nlmsg_alloc_simple(RTM_GETRULE, 0);
    fib_rule_hdr header{};
    header.family = quint8(family);
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    socket.dump(message, [&rules](nlmsghdr *answer) {
        if (answer->nlmsg_type == RTM_NEWRULE)
            rules.append(readRule(answer));
    });
    return rules;
}

nl_msg *ruleMessage(int type, const OurRule &rule, const SeenRule *exact)
{
    nl_msg *message = nlmsg_alloc_simple(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    fib_rule_hdr header{};
    header.family = quint8(rule.family);
    header.action = FR_ACT_TO_TBL;
    header.flags = rule.kind == RuleKind::MainForMark ? 0 : FIB_RULE_INVERT;
    const quint32 table = rule.kind == RuleKind::LookupTunnelTable ? rule.mark : quint32(RT_TABLE_MAIN);
    header.table = table < 256 ? quint8(table) : quint8(RT_TABLE_UNSPEC);
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    nla_put_u32(message, FRA_TABLE, table);
    nla_put_u32(message, FRA_FWMARK, rule.mark);
    if (rule.kind == RuleKind::SuppressMainDefault)
        nla_put_u32(message, FRA_SUPPRESS_PREFIXLEN, 0);
    if (exact && exact->hasPriority)
        nla_put_u32(message, FRA_PRIORITY, exact->priority);
    return message;
}

} // namespace

QString addRule(const OurRule &rule)
{
    NetlinkSocket socket(NETLINK_ROUTE);
    if (!socket.ok())
        return socket.error();
    // No priority: the kernel puts each new rule just ahead of the main table's, so the suppressing
    // rule, added second, is looked at first.
    const int result = socket.request(ruleMessage(RTM_NEWRULE, rule, nullptr));
    return result == 0 ? QString() : errnoText(result);
}

QString removeRule(const OurRule &rule)
{
    NetlinkSocket socket(NETLINK_ROUTE);
    if (!socket.ok())
        return socket.error();
    QString failure;
    for (const SeenRule &seen : listRules(rule.family)) {
        if (!isOurs(seen, rule))
            continue;
        const int result = socket.request(ruleMessage(RTM_DELRULE, rule, &seen));
        if (result != 0 && result != -ENOENT)
            failure = errnoText(result);
    }
    return failure;
}

QList<OurRule> presentRules(quint32 mark)
{
    QList<OurRule> present;
    for (const int family : {AF_INET, AF_INET6}) {
        const QList<SeenRule> rules = listRules(family);
        for (const RuleKind kind : {RuleKind::LookupTunnelTable, RuleKind::SuppressMainDefault}) {
            const OurRule rule{family, kind, mark};
            for (const SeenRule &seen : rules) {
                if (isOurs(seen, rule)) {
                    present.append(rule);
                    break;
                }
            }
        }
    }
    return present;
}

std::optional<quint32> rulePriority(const OurRule &rule)
{
    for (const SeenRule &seen : listRules(rule.family)) {
        if (isOurs(seen, rule) && seen.hasPriority)
            return seen.priority;
    }
    return std::nullopt;
}

bool ruleUses(quint32 markOrTable)
{
    for (const int family : {AF_INET, AF_INET6}) {
        for (const SeenRule &seen : listRules(family)) {
            if ((seen.hasMark && seen.mark == markOrTable) || seen.table == markOrTable)
                return true;
        }
    }
    return false;
}

quint32 chooseFreeMark()
{
    for (int i = 0; i < kMarkChoices; ++i) {
        const quint32 mark = kFirstMark + quint32(i);
        if (!ruleUses(mark) && !tableHasRoutes(mark))
            return mark;
    }
    return 0;
}

} // namespace lumivane::tunneld
