/*
 * Turns the record of a tunnel the daemon owns into one line of JSON and back, and keeps that line
 * in a file. On the way out toJson builds the text, and write checks its size before the file is
 * replaced; on the way in read caps what it loads, and fromJson checks the fields before it hands
 * a tunnel back. The two JSON methods mirror each other, so a key added to one needs its
 * counterpart in the other. The journal holds nothing but the path, so each call works on the file
 * as it is at that moment.
 */
#include "tunnel/ownership_journal.h"

#include "tunnel/tunnel_config.h"
#include "system/private_file.h"
#include "system/tunnel_firewall.h"
#include "system/tunnel_link.h"

#include <QFile>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumivane::tunneld {

using Json = nlohmann::ordered_json;

namespace {

const char *phaseName(OwnedTunnel::Phase phase)
{
    switch (phase) {
    case OwnedTunnel::Phase::Starting: return "starting";
    case OwnedTunnel::Phase::Up: return "up";
    case OwnedTunnel::Phase::Stopping: return "stopping";
    }
    // Reached only by a value outside the enum; the word is still one that fromJson accepts.
    return "starting";
}

std::string str(const QString &text)
{
    return text.toStdString();
}

// A missing key and a value that is not a string both give an empty text, so callers that must
// tell a bad value from an absent one have to check further.
QString text(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// Signed and unsigned whole numbers count; 3.0 or "3" gives nullopt, and the caller picks the
// default.
template<typename T>
std::optional<T> integer(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<T>();
}

// One to 64 characters, with a dash allowed anywhere but first: "tun-0" passes, "-a" and "a/b" do
// not.
bool isPlainName(const QString &value)
{
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_=+.][A-Za-z0-9_=+.-]{0,63}")));
    return re.match(value).hasMatch();
}

// A server address or a search domain, as the configuration's parser lets through.
bool isDnsValue(const QString &value)
{
    // The colon lets IPv6 addresses through, but a zone does not pass: "fe80::1" matches,
    // "fe80::1%eth0" does not.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.:-]{1,253}")));
    return re.match(value).hasMatch();
}

} // namespace

QByteArray OwnedTunnel::toJson() const
{
    // Made as an array from the start, since a default Json is null and an empty list would be
    // written as null instead of [].
    Json addressList = Json::array();
    for (const Prefix &address : addresses)
        addressList.push_back(str(address.text()));
    // A route of the main table is its destination alone: they are as many as the AllowedIPs.
    Json routeList = Json::array();
    for (const OwnedRoute &route : routes) {
        if (route.table == kMainTable)
            routeList.push_back(str(route.destination.text()));
        else
            routeList.push_back({{"destination", str(route.destination.text())}, {"table", route.table}});
    }
    // The family is stored as 4 or 6, not as the system's AF_ number, and mapped back on reading.
    Json ruleList = Json::array();
    for (const OurRule &rule : rules)
        ruleList.push_back({{"family", rule.family == AF_INET6 ? 6 : 4},
                            {"kind", rule.kind == RuleKind::LookupTunnelTable ? "lookup" : "suppress"},
                            {"mark", rule.mark}});
    // The name is the same constant for every table and is not read back; family and handle are
    // what return.
    Json tableList = Json::array();
    for (const OwnedTable &table : tables)
        tableList.push_back({{"family", table.family.toStdString()}, {"name", kTunnelTable}, {"handle", table.handle}});
    Json dnsList = Json::array();
    for (const QString &entry : dnsEntries)
        dnsList.push_back(str(entry));
    // The digest goes out as hex because JSON strings must be UTF-8, and dump throws on raw bytes
    // that are not.
    Json record = {{"name", str(name)},          {"phase", phaseName(phase)}, {"index", index},
                   {"kind", str(kind)},          {"pid", pid},                {"mark", mark},
                   {"config", configDigest.toHex().toStdString()}};
    if (!pending.isEmpty())
        record["pending"] = str(pending);
    record["addresses"] = addressList;
    record["routes"] = routeList;
    record["rules"] = ruleList;
    record["tables"] = tableList;
    record["dns"] = dnsList;
    // The values are written only together with a manager; without one they are left out of the
    // record.
    if (!dnsManager.isEmpty()) {
        record["dnsManager"] = str(dnsManager);
        Json values = Json::array();
        for (const QString &value : dnsValues)
            values.push_back(str(value));
        record["dnsValues"] = values;
    }
    if (!split.isEmpty())
        record["split"] = Json::parse(split.constBegin(), split.constEnd(), nullptr, false);
    return QByteArray::fromStdString(record.dump()) + '\n';
}

// One bad entry in a list refuses the whole record instead of dropping that entry, so a caller
// never gets a shortened list. Missing numbers read as 0 and missing lists as empty, but a missing
// or unknown phase is refused.
std::optional<OwnedTunnel> OwnedTunnel::fromJson(const QByteArray &json)
{
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next check.
    const Json record = Json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    OwnedTunnel owned;
    owned.name = text(record, "name");
    const QString phase = text(record, "phase");
    if (phase == u"up")
        owned.phase = Phase::Up;
    else if (phase == u"stopping")
        owned.phase = Phase::Stopping;
    else if (phase == u"starting")
        owned.phase = Phase::Starting;
    else
        return std::nullopt;
    owned.pending = text(record, "pending");
    owned.index = integer<int>(record, "index").value_or(0);
    owned.kind = text(record, "kind");
    owned.pid = integer<qint64>(record, "pid").value_or(0);
    owned.mark = integer<quint32>(record, "mark").value_or(0);
    owned.configDigest = QByteArray::fromHex(text(record, "config").toLatin1());
    if (!isValidInterfaceName(owned.name) || (!owned.kind.isEmpty() && !isWireguardKind(owned.kind)))
        return std::nullopt;
    for (const Json &address : record.value("addresses", Json::array())) {
        const auto prefix = address.is_string() ? parsePrefix(QString::fromStdString(address.get<std::string>())) : std::nullopt;
        if (!prefix)
            return std::nullopt;
        owned.addresses.append(*prefix);
    }
    for (const Json &route : record.value("routes", Json::array())) {
        if (route.is_string()) {
            const auto prefix = parsePrefix(QString::fromStdString(route.get<std::string>()));
            if (!prefix)
                return std::nullopt;
            owned.routes.append({*prefix, kMainTable});
            continue;
        }
        // An object without a table gets 0, not the main table, which only the string form stands
        // for.
        const auto prefix = route.is_object() ? parsePrefix(text(route, "destination")) : std::nullopt;
        if (!prefix)
            return std::nullopt;
        owned.routes.append({*prefix, integer<quint32>(route, "table").value_or(0)});
    }
    for (const Json &rule : record.value("rules", Json::array())) {
        if (!rule.is_object())
            return std::nullopt;
        const int family = integer<int>(rule, "family").value_or(0);
        const QString kind = text(rule, "kind");
        // A missing family has become 0 by now and is refused here.
        if ((family != 4 && family != 6) || (kind != u"lookup" && kind != u"suppress"))
            return std::nullopt;
        owned.rules.append({family == 6 ? AF_INET6 : AF_INET,
                            kind == u"lookup" ? RuleKind::LookupTunnelTable : RuleKind::SuppressMainDefault,
                            integer<quint32>(rule, "mark").value_or(0)});
    }
    for (const Json &table : record.value("tables", Json::array())) {
        const QString family = table.is_object() ? text(table, "family") : QString();
        if (family != u"ip" && family != u"ip6")
            return std::nullopt;
        owned.tables.append({family.toLatin1(), integer<qint64>(table, "handle").value_or(0)});
    }
    for (const Json &entry : record.value("dns", Json::array())) {
        // An entry that is not a string becomes empty, which isPlainName refuses as it wants at
        // least one character.
        const QString name = entry.is_string() ? QString::fromStdString(entry.get<std::string>()) : QString();
        if (!isPlainName(name))
            return std::nullopt;
        owned.dnsEntries.append(name);
    }
    owned.dnsManager = text(record, "dnsManager");
    if (!owned.dnsManager.isEmpty() && !isPlainName(owned.dnsManager))
        return std::nullopt;
    for (const Json &value : record.value("dnsValues", Json::array())) {
        const QString dns = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
        if (!isDnsValue(dns))
            return std::nullopt;
        owned.dnsValues.append(dns);
    }
    // Anything but an object is ignored here without refusing the record. The text comes back
    // compact: key order is kept, spacing is not.
    if (const auto found = record.find("split"); found != record.end() && found->is_object())
        owned.split = QByteArray::fromStdString(found->dump());
    return owned;
}

QString OwnershipJournal::write(const OwnedTunnel &tunnel) const
{
    const QByteArray data = tunnel.toJson();
    // Checked before the file is touched, so a record that is too large leaves the previous one in
    // place. The limit is the one read applies, and the closing newline counts towards it.
    if (data.size() > kMaxRecordBytes)
        return QStringLiteral("the record %1 would take %2 bytes, more than the %3 it may").arg(m_path).arg(data.size()).arg(kMaxRecordBytes);
    // On disk before it counts: the record must survive what kills the daemon.
    return replacePrivateFile(m_path, data);
}

// No file, an unreadable one and a refused record all give nullopt; exists() tells whether a file
// is there at all.
std::optional<OwnedTunnel> OwnershipJournal::read() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte past the limit is enough to tell a file of exactly the limit, which passes, from a
    // longer one, without loading the rest.
    const QByteArray data = file.read(kMaxRecordBytes + 1);
    if (data.size() > kMaxRecordBytes)
        return std::nullopt;
    return OwnedTunnel::fromJson(data);
}

bool OwnershipJournal::exists() const
{
    return QFile::exists(m_path);
}

void OwnershipJournal::remove() const
{
    QFile::remove(m_path);
}

} // namespace lumivane::tunneld
