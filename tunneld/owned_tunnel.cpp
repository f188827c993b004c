/*
 * Recognises the policy rules, nftables tables and DNS entries that a wg-quick bring-up leaves in
 * the system, and deletes them again. Two readNetworkEntries snapshots, one before a change and
 * one after, go through addedEntries to give what the change added. toJson and fromJson carry that
 * result, with the interface's identity, through a stored record. removeEntries then reads the
 * system afresh and deletes only what still matches. Everything is learned from the output of ip,
 * nft and resolvconf, and output that does not parse counts as no entries.
 */
#include "owned_tunnel.h"

#include "system_tools.h"
#include "tunnel_config.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcOwned, "lumivane.tunneld.tunnel")

namespace lumivane::tunneld {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

const QStringList kFamilies{QStringLiteral("-4"), QStringLiteral("-6")};
// Tool names as values: a literal built inside a co_await expression trips GCC 12.
const QString kIp = QStringLiteral("ip");
const QString kNft = QStringLiteral("nft");
const QString kResolvconf = QStringLiteral("resolvconf");

// The last argument turns exceptions off: bad or empty input gives a discarded value, which is
// neither array nor object. Callers therefore check the type instead of catching.
Json parseJson(const QByteArray &bytes)
{
    return Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

// Any value but a string gives an empty text, so a missing field, passed in as Json(), simply
// fails the comparison that follows.
QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// wg-quick's pair for a default route: "not fwmark M lookup M" and "lookup main suppress_prefixlength 0".
bool isMarkRule(const Json &rule)
{
    if (!rule.contains("not") || !rule.contains("fwmark") || !rule["fwmark"].is_string())
        return false;
    bool ok = false;
    // Base 0 accepts the hexadecimal form that ip prints: "0xca6c" becomes 51820 and matches table
    // "51820". A mark with a mask, such as "0xca6c/0xff", does not parse and so is no match.
    const quint32 mark = text(rule["fwmark"]).toUInt(&ok, 0);
    return ok && QString::number(mark) == text(rule.value("table", Json()));
}

bool isSuppressRule(const Json &rule)
{
    // The rule must be an object, since value() throws on other types; both places that take in
    // rules check this first.
    return text(rule.value("table", Json())) == u"main" && rule.contains("suppress_prefixlen") && rule["suppress_prefixlen"] == 0;
}

// The selector that deletes exactly this rule and no other at the same priority.
QStringList deleteArguments(const PolicyRule &recorded)
{
    const Json rule = parseJson(recorded.rule);
    QStringList arguments{recorded.family, QStringLiteral("rule"), QStringLiteral("delete"), QStringLiteral("priority"),
                          QString::number(recorded.priority)};
    // With priority 32765, fwmark "0xca6c" and table "51820" in family -4, the arguments read: -4
    // rule delete priority 32765 not fwmark 0xca6c table 51820.
    if (isMarkRule(rule)) {
        arguments << QStringLiteral("not") << QStringLiteral("fwmark") << text(rule["fwmark"]) << QStringLiteral("table")
                  << text(rule["table"]);
    } else if (isSuppressRule(rule)) {
        // The command spells the selector suppress_prefixlength, while the JSON field is
        // suppress_prefixlen.
        arguments << QStringLiteral("table") << QStringLiteral("main") << QStringLiteral("suppress_prefixlength")
                  << QStringLiteral("0");
    } else {
        // An empty list tells removeEntries to skip the rule. Deleting by priority alone could hit
        // another program's rule.
        return {};
    }
    return arguments;
}

bool isDnsEntryOf(const QString &entry, const QString &interfaceName)
{
    // wg-quick may put a prefix from resolvconf's interface order before the name ("tun.wg0").
    return entry == interfaceName || entry.endsWith(u'.' + interfaceName);
}

// The first character may not be "-", so that a name passed to a tool cannot be read as an option.
// The length is 1 to 64 characters.
bool isPlainName(const QString &value)
{
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_=+.][A-Za-z0-9_=+.-]{0,63}")));
    return re.match(value).hasMatch();
}

} // namespace

QCoro::Task<NetworkEntries> readNetworkEntries(QString interfaceName)
{
    NetworkEntries entries;
    for (const QString &family : kFamilies) {
        const QStringList arguments{QStringLiteral("-j"), family, QStringLiteral("rule"), QStringLiteral("show")};
        const ProcessResult shown = co_await runTool(kIp, arguments, 10s);
        const Json rules = parseJson(shown.out);
        if (!rules.is_array())
            continue;
        for (const Json &rule : rules) {
            if (!rule.is_object() || !rule.contains("priority") || !rule["priority"].is_number_integer())
                continue;
            // Neither shape names an interface, so the rules of another wg-quick tunnel pass as
            // well. Only the comparison of two snapshots in addedEntries tells them apart.
            if (!isMarkRule(rule) && !isSuppressRule(rule))
                continue;
            // The dumped text serves as the rule's identity in later comparisons. This works
            // because ordered_json keeps the keys in the order ip printed them, so an unchanged
            // rule gives the same bytes.
            entries.rules.append({family, rule["priority"].get<qint64>(), QByteArray::fromStdString(rule.dump())});
        }
    }

    const QStringList listTables{QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("tables")};
    const ProcessResult tables = co_await runTool(kNft, listTables, 10s);
    const Json listed = parseJson(tables.out);
    const QString tableName = QStringLiteral("wg-quick-") + interfaceName;
    if (listed.is_object() && listed.contains("nftables") && listed["nftables"].is_array()) {
        for (const Json &item : listed["nftables"]) {
            // The list mixes tables with other items, such as nft's metainfo, which have no
            // "table" object.
            if (!item.is_object() || !item.contains("table") || !item["table"].is_object())
                continue;
            const Json &table = item["table"];
            if (text(table.value("name", Json())) != tableName || !table.contains("handle") ||
                !table["handle"].is_number_integer())
                continue;
            entries.tables.append({text(table.value("family", Json())), tableName, table["handle"].get<qint64>()});
        }
    }

    const QStringList listDns{QStringLiteral("-i")};
    const ProcessResult dns = co_await runTool(kResolvconf, listDns, 10s);
    for (const QString &entry :
         QString::fromUtf8(dns.out).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        if (isDnsEntryOf(entry, interfaceName) && isPlainName(entry))
            entries.dnsEntries.append(entry);
    }
    co_return entries;
}

// Entries are compared in all their fields. A table with handle 5 before and 9 after counts as
// added, though its name is the same. A DNS entry is only a name, so one that was there before is
// not reported even if its content changed.
NetworkEntries addedEntries(const NetworkEntries &before, const NetworkEntries &after)
{
    NetworkEntries added;
    for (const PolicyRule &rule : after.rules) {
        if (!before.rules.contains(rule))
            added.rules.append(rule);
    }
    for (const FirewallTable &table : after.tables) {
        if (!before.tables.contains(table))
            added.tables.append(table);
    }
    for (const QString &entry : after.dnsEntries) {
        if (!before.dnsEntries.contains(entry))
            added.dnsEntries.append(entry);
    }
    return added;
}

// The arguments are taken by value because the coroutine suspends while tools run, and a reference
// could outlive the caller's object. Results of the deletions are not looked at, so one that fails
// does not keep the rest from being tried.
QCoro::Task<> removeEntries(NetworkEntries entries, QString interfaceName, bool withDns)
{
    if (entries.rules.isEmpty() && entries.tables.isEmpty() && (entries.dnsEntries.isEmpty() || !withDns))
        co_return;
    // Read once, before the first deletion; entries that have gone or changed since they were
    // recorded are missing here and get skipped.
    const NetworkEntries now = co_await readNetworkEntries(interfaceName);
    if (withDns) {
        for (const QString &entry : std::as_const(entries.dnsEntries)) {
            if (!now.dnsEntries.contains(entry))
                continue;
            qCInfo(lcOwned).noquote() << "removing DNS entry" << entry;
            const QStringList arguments{QStringLiteral("-d"), entry, QStringLiteral("-f")};
            co_await runTool(kResolvconf, arguments, 10s);
        }
    }
    for (const FirewallTable &table : std::as_const(entries.tables)) {
        if (!now.tables.contains(table))
            continue;
        qCInfo(lcOwned).noquote() << "removing nft table" << table.family << table.name;
        // The handle, not the name, selects the table. If the recorded handle was 7 and the table
        // was made again as 12, the check above has already skipped it.
        const QStringList arguments{QStringLiteral("delete"), QStringLiteral("table"), table.family, QStringLiteral("handle"),
                                    QString::number(table.handle)};
        co_await runTool(kNft, arguments, 10s);
    }
    for (const PolicyRule &rule : std::as_const(entries.rules)) {
        const QStringList arguments = deleteArguments(rule);
        if (!now.rules.contains(rule) || arguments.isEmpty())
            continue;
        qCInfo(lcOwned).noquote() << "removing policy rule" << rule.family << "priority" << rule.priority;
        co_await runTool(kIp, arguments, 10s);
    }
}

QCoro::Task<QString> linkKind(QString interfaceName, QString wireguardRunDirectory)
{
    const QStringList arguments{QStringLiteral("-j"),   QStringLiteral("-d"),  QStringLiteral("link"),
                                QStringLiteral("show"), QStringLiteral("dev"), interfaceName};
    const ProcessResult shown = co_await runTool(kIp, arguments, 10s);
    const Json links = parseJson(shown.out);
    // Empty also covers an ip call that failed, so on its own it is weak proof that the interface
    // is gone.
    if (!shown.ok() || !links.is_array() || links.empty() || !links[0].is_object())
        co_return QString();
    const Json info = links[0].value("linkinfo", Json::object());
    const QString kind = info.is_object() ? text(info.value("info_kind", Json())) : QString();
    if (kind == QLatin1String(kKernelWireguard))
        co_return kind;
    // The kind "tun" is shared by many programs; the socket, wg0.sock for wg0, is what marks the
    // device as served by wireguard-go.
    if (kind == u"tun" && QFileInfo::exists(QDir(wireguardRunDirectory).filePath(interfaceName + QStringLiteral(".sock"))))
        co_return QString::fromLatin1(kUserspaceWireguard);
    // A link without a kind, such as a physical card, becomes "unknown", so that it is not taken
    // for a missing interface.
    co_return kind.isEmpty() ? QStringLiteral("unknown") : kind;
}

bool isWireguardKind(const QString &kind)
{
    return kind == QLatin1String(kKernelWireguard) || kind == QLatin1String(kUserspaceWireguard);
}

QByteArray OwnedTunnel::toJson() const
{
    Json rules = Json::array();
    // The rule is nested as an object and not as a quoted string; fromJson insists on an object
    // and dumps it back to the same text.
    for (const PolicyRule &rule : entries.rules)
        rules.push_back({{"family", rule.family.toStdString()}, {"priority", rule.priority}, {"rule", parseJson(rule.rule)}});
    Json tables = Json::array();
    for (const FirewallTable &table : entries.tables)
        tables.push_back({{"family", table.family.toStdString()}, {"name", table.name.toStdString()}, {"handle", table.handle}});
    Json dns = Json::array();
    for (const QString &entry : entries.dnsEntries)
        dns.push_back(entry.toStdString());
    const Json record = {{"name", name.toStdString()}, {"index", index}, {"kind", kind.toStdString()}, {"rules", rules},
                         {"tables", tables},           {"dns", dns}};
    return QByteArray::fromStdString(record.dump(2)) + '\n';
}

// All or nothing: one bad entry rejects the whole record, because its values become arguments of
// commands that change the network. Lists that are missing count as empty.
std::optional<OwnedTunnel> OwnedTunnel::fromJson(const QByteArray &json)
{
    const Json record = parseJson(json);
    if (!record.is_object() || !record.contains("index") || !record["index"].is_number_integer())
        return std::nullopt;
    OwnedTunnel owned;
    owned.name = text(record.value("name", Json()));
    owned.index = record["index"].get<int>();
    owned.kind = text(record.value("kind", Json()));
    if (!isValidInterfaceName(owned.name) || !isWireguardKind(owned.kind))
        return std::nullopt;
    for (const Json &rule : record.value("rules", Json::array())) {
        if (!rule.is_object() || !rule.value("priority", Json()).is_number_integer() || !rule.value("rule", Json()).is_object())
            return std::nullopt;
        const QString family = text(rule.value("family", Json()));
        if (!kFamilies.contains(family))
            return std::nullopt;
        owned.entries.rules.append({family, rule["priority"].get<qint64>(), QByteArray::fromStdString(rule["rule"].dump())});
    }
    for (const Json &table : record.value("tables", Json::array())) {
        if (!table.is_object() || !table.value("handle", Json()).is_number_integer())
            return std::nullopt;
        const QString family = text(table.value("family", Json()));
        if (!isPlainName(family))
            return std::nullopt;
        // The table name is not checked for its form, as it serves only for comparison and
        // logging; the delete command uses family and handle.
        owned.entries.tables.append({family, text(table.value("name", Json())), table["handle"].get<qint64>()});
    }
    for (const Json &entry : record.value("dns", Json::array())) {
        const QString name = text(entry);
        if (!isPlainName(name))
            return std::nullopt;
        owned.entries.dnsEntries.append(name);
    }
    return owned;
}

} // namespace lumivane::tunneld
