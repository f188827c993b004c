/*
 * Converts the server catalogue between JSON and immutable records, strictly: a missing key or a
 * value of the wrong kind throws CatalogueFormatError. One set of templates reads both JSON tree
 * types, and each nesting level catches an inner error and rethrows it with its own place in
 * front, so the final message carries the full path. Writing has two routes, toJson() for a tree
 * and serversToJsonText() for text, which must list the same keys in the same order. A new field
 * therefore has to be added to the reader, to both writers and to the comparison.
 */
#include "app/model/server.h"
#include "app/model/server_json_detail.h"

#include <algorithm>
#include <charconv>

namespace lumivane {

namespace catalogue_detail {

// The wording fits after "not" in the error messages below.
QString kindName(JsonKind kind)
{
    switch (kind) {
    case JsonKind::Missing:
        return QStringLiteral("nothing");
    case JsonKind::Null:
        return QStringLiteral("null");
    case JsonKind::Boolean:
        return QStringLiteral("a boolean");
    case JsonKind::Integer:
        return QStringLiteral("an integer");
    case JsonKind::BigInteger:
        return QStringLiteral("an integer beyond 64 bits");
    case JsonKind::Float:
        return QStringLiteral("a number with a fraction or an exponent");
    case JsonKind::String:
        return QStringLiteral("a string");
    case JsonKind::Array:
        return QStringLiteral("an array");
    case JsonKind::Object:
        return QStringLiteral("an object");
    }
    // Reached only by a value that is none of the listed kinds.
    return {};
}

// Like its neighbours, this only builds the error; the caller throws it. The path starts as the
// bare key and grows in within().
CatalogueFormatError missing(const char *key)
{
    return CatalogueFormatError(QLatin1String(key), QStringLiteral("is missing"));
}

// For a string under "id" the path is "id" and the reason "must be an integer, not a string".
CatalogueFormatError wrongKind(const char *key, const char *wanted, JsonKind found)
{
    return CatalogueFormatError(QLatin1String(key),
                                QStringLiteral("must be %1, not %2").arg(QLatin1String(wanted), kindName(found)));
}

// The path is empty because the value does not know where it sits; within() supplies the place.
CatalogueFormatError notAnObject(JsonKind found)
{
    return CatalogueFormatError({}, QStringLiteral("must be an object, not %1").arg(kindName(found)));
}

CatalogueFormatError notAnArrayOfLocations(JsonKind found)
{
    return CatalogueFormatError({}, QStringLiteral("must be an array of locations, not %1").arg(kindName(found)));
}

CatalogueFormatError notADateTime(const char *key, std::string_view text)
{
    // Only the first 40 bytes are quoted, to keep the message short. The cut can split a
    // multi-byte character, which fromUtf8() then shows as a replacement character.
    const QString shown = QString::fromUtf8(text.data(), qsizetype(std::min<size_t>(text.size(), 40)));
    return CatalogueFormatError(QLatin1String(key), QStringLiteral("is not an ISO 8601 date and time: \"%1\"").arg(shown));
}

// Puts the outer place before the inner path and keeps the reason. "domain" grows to
// "vps_server.domain", then "sub_servers[2].vps_server.domain". An inner path that starts with an
// index gets no dot, so "servers" and "[0].name" join as "servers[0].name".
CatalogueFormatError within(const QString &place, const CatalogueFormatError &inner)
{
    const QString &path = inner.path();
    if (path.isEmpty())
        return CatalogueFormatError(place, inner.reason());
    return CatalogueFormatError(place + (path.startsWith(QLatin1Char('[')) ? QString() : QStringLiteral(".")) + path,
                                inner.reason());
}

} // namespace catalogue_detail

namespace {

using namespace catalogue_detail;

// Reading from a JSON tree; either flavour of nlohmann's value.

template<class J>
const J &member(const J &object, const char *key)
{
    // The readers call requireObject() first, because find() on a non-object also returns end()
    // and would report a missing key. A key holding null is found here and refused by the caller's
    // kind check.
    const auto it = object.find(key);
    if (it == object.end())
        throw missing(key);
    return *it;
}

template<class J>
qint64 integerAt(const J &object, const char *key)
{
    const J &v = member(object, key);
    if (kindOf(v) != JsonKind::Integer)
        throw wrongKind(key, "an integer", kindOf(v));
    // nlohmann stores integers as unsigned or signed 64-bit values, and each is read through its
    // own type. The kind check above has already refused fractions and big integers.
    return v.is_number_unsigned() ? qint64(v.template get<std::uint64_t>()) : v.template get<qint64>();
}

// Returns a reference into the tree, without copying, so the tree must outlive the result.
template<class J>
const std::string &stringAt(const J &object, const char *key)
{
    const J &v = member(object, key);
    if (!v.is_string())
        throw wrongKind(key, "a string", kindOf(v));
    return v.template get_ref<const std::string &>();
}

template<class J>
QString textAt(const J &object, const char *key)
{
    const std::string &s = stringAt(object, key);
    // The explicit size keeps a NUL character inside the text from ending it early.
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Nothing is coerced: 0, 1 and "true" are all refused.
template<class J>
bool booleanAt(const J &object, const char *key)
{
    const J &v = member(object, key);
    if (!v.is_boolean())
        throw wrongKind(key, "true or false", kindOf(v));
    return v.template get<bool>();
}

// Checks only the container's own kind; its contents are left to the caller. The flag picks an
// array when true and an object when false.
template<class J>
const J &containerAt(const J &object, const char *key, bool array)
{
    const J &v = member(object, key);
    if (array ? !v.is_array() : !v.is_object())
        throw wrongKind(key, array ? "an array" : "an object", kindOf(v));
    return v;
}

// A string that does not parse is reported with its text, whereas a value that is no string fails
// earlier in stringAt().
template<class J>
IsoDateTime dateTimeAt(const J &object, const char *key)
{
    const std::string &s = stringAt(object, key);
    if (auto value = IsoDateTime::parse(s))
        return *value;
    throw notADateTime(key, s);
}

template<class J>
void requireObject(const J &value)
{
    if (!value.is_object())
        throw notAnObject(kindOf(value));
}

template<class J>
Platforms platformsFrom(const J &object)
{
    requireObject(object);
    // Each key is read in its own statement, since the evaluation order of constructor arguments
    // is unspecified and the key reported first could vary.
    const bool android = booleanAt(object, "android");
    const bool ios = booleanAt(object, "ios");
    const bool macos = booleanAt(object, "macos");
    const bool windows = booleanAt(object, "windows");
    return Platforms(android, ios, macos, windows);
}

// Looks up the named keys only, so extra keys in the object are ignored and do not come back when
// the record is written.
template<class J>
VpsServer vpsServerFrom(const J &object)
{
    requireObject(object);
    const qint64 id = integerAt(object, "id");
    QString name = textAt(object, "name");
    QString ipAddress = textAt(object, "ip_address");
    QString domain = textAt(object, "domain");
    return VpsServer(id, std::move(name), std::move(ipAddress), std::move(domain));
}

template<class J>
SubServer subServerFrom(const J &object)
{
    requireObject(object);
    const qint64 id = integerAt(object, "id");
    const qint64 serverId = integerAt(object, "server_id");
    QString name = textAt(object, "name");
    const qint64 status = integerAt(object, "status");
    // Stays outside the try block because its error already names "vps_server"; wrapped as well,
    // it would read "vps_server.vps_server".
    const J &vpsObject = containerAt(object, "vps_server", false);
    VpsServer vps;
    try {
        vps = vpsServerFrom(vpsObject);
    } catch (const CatalogueFormatError &e) {
        throw within(QStringLiteral("vps_server"), e);
    }
    return SubServer(id, serverId, std::move(name), status, std::move(vps));
}

template<class J>
Server serverFrom(const J &object)
{
    requireObject(object);
    const qint64 id = integerAt(object, "id");
    QString image = textAt(object, "image");
    QString name = textAt(object, "name");
    // Outside the try block for the same reason as "vps_server" in subServerFrom().
    const J &platformsObject = containerAt(object, "platforms", false);
    Platforms platforms;
    try {
        platforms = platformsFrom(platformsObject);
    } catch (const CatalogueFormatError &e) {
        throw within(QStringLiteral("platforms"), e);
    }
    QString type = textAt(object, "type");
    const qint64 status = integerAt(object, "status");
    const IsoDateTime createdAt = dateTimeAt(object, "created_at");
    const J &subs = containerAt(object, "sub_servers", true);
    QList<SubServer> subServers;
    subServers.reserve(qsizetype(subs.size()));
    for (const J &element : subs) {
        try {
            subServers.append(subServerFrom(element));
        } catch (const CatalogueFormatError &e) {
            // The failing element has not been appended, so the list's size is its index: after
            // two good entries the third is reported as sub_servers[2]. One bad sub-server fails
            // the whole location.
            throw within(QStringLiteral("sub_servers[%1]").arg(subServers.size()), e);
        }
    }
    return Server(id, std::move(image), std::move(name), platforms, std::move(type), status, createdAt, std::move(subServers));
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// Writing the cache text directly, byte for byte what dump() makes of the records' toJson(), without
// building the tree first.
class TextWriter
{
public:
    // Appends to the caller's string and keeps a reference to it, so that string must outlive the
    // writer.
    explicit TextWriter(std::string &out) : m_out(out) {}

    // Adds the text unescaped. Braces and commas are the caller's job, as the writer keeps no
    // track of nesting.
    void raw(std::string_view text) { m_out.append(text); }
    // The name is not escaped either, so it must not contain quotes, backslashes or control
    // characters.
    void key(std::string_view name)
    {
        m_out += '"';
        m_out.append(name);
        m_out += "\":";
    }
    void integer(qint64 value)
    {
        // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no
        // terminator, hence the length taken from end.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        m_out.append(buffer, size_t(end - buffer));
    }
    void boolean(bool value) { m_out.append(value ? "true" : "false"); }
    void text(const QString &value)
    {
        // Catalogue texts are nearly all ASCII: those are narrowed into a buffer that is kept,
        // rather than converted into a fresh one each (hundreds of thousands of allocations).
        const qsizetype size = value.size();
        m_ascii.resize(size_t(size));
        const QChar *units = value.constData();
        qsizetype i = 0;
        for (; i < size && units[i].unicode() < 0x80; ++i)
            m_ascii[size_t(i)] = char(units[i].unicode());
        if (i == size) {
            string(m_ascii);
            return;
        }
        // One unit of 0x80 or above discards the partial copy, and the whole text is converted
        // from its start.
        const QByteArray utf8 = value.toUtf8();
        string(std::string_view(utf8.constData(), size_t(utf8.size())));
    }
    // JSON string with the escapes dump() uses: \" \\ \b \f \n \r \t, \u00xx for other control
    // characters, everything else as it is.
    void string(std::string_view value)
    {
        m_out += '"';
        // Start of the run not yet copied. Plain characters are appended in runs: for a"b, the
        // quote at index 1 flushes "a", its escape follows, and the tail "b" is added after the
        // loop.
        size_t plainFrom = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            // Unsigned, so that bytes of multi-byte UTF-8 characters compare as 0x80 and above and
            // pass through, not as negative values below 0x20.
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            m_out.append(value.substr(plainFrom, i - plainFrom));
            plainFrom = i + 1;
            switch (c) {
            case '"':
                m_out.append("\\\"");
                break;
            case '\\':
                m_out.append("\\\\");
                break;
            case '\b':
                m_out.append("\\b");
                break;
            case '\f':
                m_out.append("\\f");
                break;
            case '\n':
                m_out.append("\\n");
                break;
            case '\r':
                m_out.append("\\r");
                break;
            case '\t':
                m_out.append("\\t");
                break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                m_out.append(escape, sizeof escape);
            }
            }
        }
        m_out.append(value.substr(plainFrom));
        m_out += '"';
    }

private:
    std::string &m_out;
    std::string m_ascii;
};

// Keys and nesting follow Server::toJson() and the toJson() of the nested records. A change in one
// needs the same change in the other, or the two outputs differ.
void write(TextWriter &w, const Server &server)
{
    w.raw("{");
    w.key("id");
    w.integer(server.id());
    w.raw(",");
    w.key("image");
    w.text(server.image());
    w.raw(",");
    w.key("name");
    w.text(server.name());
    w.raw(",");
    const Platforms &p = server.platforms();
    w.key("platforms");
    w.raw("{");
    w.key("android");
    w.boolean(p.android());
    w.raw(",");
    w.key("ios");
    w.boolean(p.ios());
    w.raw(",");
    w.key("macos");
    w.boolean(p.macos());
    w.raw(",");
    w.key("windows");
    w.boolean(p.windows());
    w.raw("},");
    w.key("type");
    w.text(server.type());
    w.raw(",");
    w.key("status");
    w.integer(server.status());
    w.raw(",");
    w.key("created_at");
    w.string(server.createdAt().toString());
    w.raw(",");
    w.key("sub_servers");
    w.raw("[");
    bool first = true;
    for (const SubServer &sub : server.subServers()) {
        // The comma goes before every element but the first, so an empty list gives [] and none
        // trails.
        w.raw(first ? "{" : ",{");
        first = false;
        w.key("id");
        w.integer(sub.id());
        w.raw(",");
        w.key("server_id");
        w.integer(sub.serverId());
        w.raw(",");
        w.key("name");
        w.text(sub.name());
        w.raw(",");
        w.key("status");
        w.integer(sub.status());
        w.raw(",");
        const VpsServer &vps = sub.vpsServer();
        w.key("vps_server");
        w.raw("{");
        w.key("id");
        w.integer(vps.id());
        w.raw(",");
        w.key("name");
        w.text(vps.name());
        w.raw(",");
        w.key("ip_address");
        w.text(vps.ipAddress());
        w.raw(",");
        w.key("domain");
        w.text(vps.domain());
        // Closes vps_server, then the sub-server.
        w.raw("}}");
    }
    w.raw("]}");
}

} // namespace

// Both overloads run the same template, so the two tree types follow identical rules and give
// identical errors.
Platforms Platforms::fromJson(const Json &object)
{
    return platformsFrom(object);
}
Platforms Platforms::fromJson(const nlohmann::json &object)
{
    return platformsFrom(object);
}

Json Platforms::toJson() const
{
    Json o = Json::object();
    o["android"] = m_android;
    o["ios"] = m_ios;
    o["macos"] = m_macos;
    o["windows"] = m_windows;
    return o;
}

VpsServer VpsServer::fromJson(const Json &object)
{
    return vpsServerFrom(object);
}
VpsServer VpsServer::fromJson(const nlohmann::json &object)
{
    return vpsServerFrom(object);
}

Json VpsServer::toJson() const
{
    Json o = Json::object();
    o["id"] = m_id;
    o["name"] = utf8(m_name);
    o["ip_address"] = utf8(m_ipAddress);
    o["domain"] = utf8(m_domain);
    return o;
}

SubServer SubServer::fromJson(const Json &object)
{
    return subServerFrom(object);
}
SubServer SubServer::fromJson(const nlohmann::json &object)
{
    return subServerFrom(object);
}

Json SubServer::toJson() const
{
    Json o = Json::object();
    o["id"] = m_id;
    o["server_id"] = m_serverId;
    o["name"] = utf8(m_name);
    o["status"] = m_status;
    o["vps_server"] = m_vpsServer.toJson();
    return o;
}

// Default-made servers share one empty body, created once, so d is set here too and the members
// can use it without a null test.
Server::Server()
{
    static const auto empty = std::make_shared<const Body>();
    d = empty;
}

Server::Server(qint64 id, QString image, QString name, Platforms platforms, QString type, qint64 status, IsoDateTime createdAt,
               QList<SubServer> subServers)
{
    // Must come before name is moved from below. The lower-cased copy is kept in the body beside
    // the name.
    QString lower = name.toLower();
    d = std::make_shared<const Body>(Body{id, std::move(image), std::move(name), platforms, std::move(type), status, createdAt,
                                          std::move(subServers), std::move(lower)});
}

Server Server::fromJson(const Json &object)
{
    return serverFrom(object);
}
Server Server::fromJson(const nlohmann::json &object)
{
    return serverFrom(object);
}

// Leaves out the lower-cased name, which the constructor derives again when the record is read
// back.
Json Server::toJson() const
{
    Json subs = Json::array();
    for (const SubServer &sub : d->subServers)
        subs.push_back(sub.toJson());
    Json o = Json::object();
    o["id"] = d->id;
    o["image"] = utf8(d->image);
    o["name"] = utf8(d->name);
    o["platforms"] = d->platforms.toJson();
    o["type"] = utf8(d->type);
    o["status"] = d->status;
    o["created_at"] = d->createdAt.toString();
    o["sub_servers"] = std::move(subs);
    return o;
}

bool Server::operator==(const Server &other) const
{
    // Copies that share a body are equal without comparing fields. The lower-cased name is left
    // out of the comparison below because it follows from the name.
    if (d == other.d)
        return true;
    return d->id == other.d->id && d->image == other.d->image && d->name == other.d->name && d->platforms == other.d->platforms &&
           d->type == other.d->type && d->status == other.d->status && d->createdAt == other.d->createdAt &&
           d->subServers == other.d->subServers;
}

Json ServerModel::toJson() const
{
    Json list = Json::array();
    for (const Server &server : servers)
        list.push_back(server.toJson());
    Json o = Json::object();
    o["status"] = status;
    o["servers"] = std::move(list);
    return o;
}

// All or nothing: the first bad location throws and the list read so far is dropped. An empty
// array gives an empty list.
QList<Server> serversFromJson(const nlohmann::json &array)
{
    if (!array.is_array())
        throw notAnArrayOfLocations(kindOf(array));
    QList<Server> servers;
    servers.reserve(qsizetype(array.size()));
    for (const nlohmann::json &element : array) {
        try {
            servers.append(serverFrom(element));
        } catch (const CatalogueFormatError &e) {
            // Adds the outermost part of the path, as in "[0].platforms.ios".
            throw within(QStringLiteral("[%1]").arg(servers.size()), e);
        }
    }
    return servers;
}

std::string serversToJsonText(const QList<Server> &servers)
{
    std::string out;
    // About 230 bytes per location and 170 per sub-server; one reservation avoids regrowing.
    size_t estimate = 2;
    for (const Server &server : servers)
        estimate += 240 + 180 * size_t(server.subServers().size());
    // Only a hint: a location with three sub-servers adds 240 + 540 = 780 bytes, and longer texts
    // still fit because the string grows.
    out.reserve(estimate);
    // One writer serves all locations, so its ASCII buffer is reused from text to text.
    TextWriter w(out);
    w.raw("[");
    bool first = true;
    for (const Server &server : servers) {
        if (!first)
            w.raw(",");
        first = false;
        write(w, server);
    }
    w.raw("]");
    return out;
}

} // namespace lumivane
