// The fast catalogue reader, on simdjson's On-Demand parser: several times quicker than the
// streaming reader on a large answer. It decodes only texts that are well-formed catalogues; at
// the first thing it does not fully vouch for (any syntax error, a value of the wrong kind that
// no later duplicate replaces, a missing key, very deep nesting) it gives up, and the streaming
// reader reads the text again and gives the verdict and its wording. So both readers accept
// exactly the same texts, and failures, rare and already slow to report, cost one extra pass.
//
// On-Demand checks only what is visited, so every value is visited, ignored ones included: a
// skipped value would let a malformed number or literal through.
#include "app/model/server.h"
#include "app/model/server_json_detail.h"

#include <simdjson.h>

namespace lumivane::catalogue_detail {
namespace {

namespace od = simdjson::ondemand;

struct GiveUp
{};

template<class T>
T take(simdjson::simdjson_result<T> &&result)
{
    T value;
    if (std::move(result).get(value) != simdjson::SUCCESS)
        throw GiveUp{};
    return value;
}

// Beyond this the streaming reader, which does not recurse, takes over; real catalogues are 4 deep.
constexpr int kMaxDepth = 64;

// Visits a value the records do not use, checking its syntax all the way down.
void check(od::value value, int depth)
{
    if (depth > kMaxDepth)
        throw GiveUp{};
    switch (take(value.type())) {
    case od::json_type::array:
        for (auto element : take(value.get_array()))
            check(take(std::move(element)), depth + 1);
        break;
    case od::json_type::object:
        for (auto member : take(value.get_object())) {
            od::field field = take(std::move(member));
            take(field.unescaped_key());
            check(field.value(), depth + 1);
        }
        break;
    case od::json_type::number:
        take(value.get_double());
        break;
    case od::json_type::string:
        take(value.get_string());
        break;
    case od::json_type::boolean:
        take(value.get_bool());
        break;
    case od::json_type::null:
        if (!take(value.is_null()))
            throw GiveUp{};
        break;
    }
}

// Whether a record's key has been seen, with a usable last value.
enum class Seen : unsigned char { No, Usable, Unusable };

// A value of the wrong kind: fine if a later duplicate replaces it, so only its syntax is checked.
Seen unusable(od::value value, int depth)
{
    check(value, depth);
    return Seen::Unusable;
}

Seen integer(od::value value, qint64 &out)
{
    if (take(value.type()) == od::json_type::number) {
        int64_t number;
        if (value.get_int64().get(number) == simdjson::SUCCESS) {
            out = number;
            return Seen::Usable;
        }
    }
    return unusable(value, 0); // a fraction, an exponent, beyond 64 bits, or no number at all
}

Seen text(od::value value, QString &out)
{
    if (take(value.type()) != od::json_type::string)
        return unusable(value, 0);
    const std::string_view s = take(value.get_string());
    out = QString::fromUtf8(s.data(), qsizetype(s.size()));
    return Seen::Usable;
}

Seen boolean(od::value value, bool &out)
{
    if (take(value.type()) != od::json_type::boolean)
        return unusable(value, 0);
    out = take(value.get_bool());
    return Seen::Usable;
}

Seen dateTime(od::value value, IsoDateTime &out)
{
    if (take(value.type()) != od::json_type::string)
        return unusable(value, 0);
    const std::optional<IsoDateTime> parsed = IsoDateTime::parse(take(value.get_string()));
    if (!parsed)
        return Seen::Unusable;
    out = *parsed;
    return Seen::Usable;
}

// Reads an object: `onKey(key, value)` returns the slot index it filled with its Seen, or -1 to
// have the value checked and ignored. Gives up unless every slot ends Usable.
template<size_t N, class OnKey>
void readObject(od::value value, int depth, OnKey &&onKey)
{
    if (depth > kMaxDepth)
        throw GiveUp{};
    std::array<Seen, N> seen{};
    for (auto member : take(value.get_object())) {
        od::field field = take(std::move(member));
        const std::string_view key = take(field.unescaped_key());
        if (!onKey(key, field.value(), seen))
            check(field.value(), depth + 1);
    }
    for (Seen s : seen)
        if (s != Seen::Usable)
            throw GiveUp{};
}

template<class Read>
Seen nested(od::value value, od::json_type wanted, int depth, Read &&read)
{
    if (take(value.type()) != wanted)
        return unusable(value, depth);
    read();
    return Seen::Usable;
}

Platforms readPlatforms(od::value value, int depth)
{
    bool android = false, ios = false, macos = false, windows = false;
    readObject<4>(value, depth, [&](std::string_view key, od::value v, auto &seen) {
        if (key == "android")
            seen[0] = boolean(v, android);
        else if (key == "ios")
            seen[1] = boolean(v, ios);
        else if (key == "macos")
            seen[2] = boolean(v, macos);
        else if (key == "windows")
            seen[3] = boolean(v, windows);
        else
            return false;
        return true;
    });
    return Platforms(android, ios, macos, windows);
}

VpsServer readVps(od::value value, int depth)
{
    qint64 id = 0;
    QString name, ipAddress, domain;
    readObject<4>(value, depth, [&](std::string_view key, od::value v, auto &seen) {
        if (key == "id")
            seen[0] = integer(v, id);
        else if (key == "name")
            seen[1] = text(v, name);
        else if (key == "ip_address")
            seen[2] = text(v, ipAddress);
        else if (key == "domain")
            seen[3] = text(v, domain);
        else
            return false;
        return true;
    });
    return VpsServer(id, std::move(name), std::move(ipAddress), std::move(domain));
}

SubServer readSubServer(od::value value, int depth)
{
    qint64 id = 0, serverId = 0, status = 0;
    QString name;
    VpsServer vps;
    readObject<5>(value, depth, [&](std::string_view key, od::value v, auto &seen) {
        if (key == "id")
            seen[0] = integer(v, id);
        else if (key == "server_id")
            seen[1] = integer(v, serverId);
        else if (key == "name")
            seen[2] = text(v, name);
        else if (key == "status")
            seen[3] = integer(v, status);
        else if (key == "vps_server")
            seen[4] = nested(v, od::json_type::object, depth + 1, [&] { vps = readVps(v, depth + 1); });
        else
            return false;
        return true;
    });
    return SubServer(id, serverId, std::move(name), status, std::move(vps));
}

template<class Element, class Read>
QList<Element> readList(od::value value, int depth, Read &&read)
{
    QList<Element> list;
    for (auto element : take(value.get_array())) {
        od::value v = take(std::move(element));
        if (take(v.type()) != od::json_type::object)
            throw GiveUp{};
        list.append(read(v, depth + 1));
    }
    return list;
}

Server readServer(od::value value, int depth)
{
    qint64 id = 0, status = 0;
    QString image, name, type;
    Platforms platforms;
    IsoDateTime createdAt;
    QList<SubServer> subServers;
    readObject<8>(value, depth, [&](std::string_view key, od::value v, auto &seen) {
        if (key == "id")
            seen[0] = integer(v, id);
        else if (key == "image")
            seen[1] = text(v, image);
        else if (key == "name")
            seen[2] = text(v, name);
        else if (key == "platforms")
            seen[3] = nested(v, od::json_type::object, depth + 1, [&] { platforms = readPlatforms(v, depth + 1); });
        else if (key == "type")
            seen[4] = text(v, type);
        else if (key == "status")
            seen[5] = integer(v, status);
        else if (key == "created_at")
            seen[6] = dateTime(v, createdAt);
        else if (key == "sub_servers")
            seen[7] = nested(v, od::json_type::array, depth + 1,
                             [&] { subServers = readList<SubServer>(v, depth + 1, readSubServer); });
        else
            return false;
        return true;
    });
    return Server(id, std::move(image), std::move(name), platforms, std::move(type), status, createdAt, std::move(subServers));
}

QList<Server> readTop(od::document &doc, bool answer)
{
    QList<Server> servers;
    if (!answer) {
        if (take(doc.type()) != od::json_type::array)
            throw GiveUp{};
        servers = readList<Server>(take(doc.get_value()), 0, readServer);
    } else {
        if (take(doc.type()) != od::json_type::object)
            throw GiveUp{};
        readObject<1>(take(doc.get_value()), 0, [&](std::string_view key, od::value v, auto &seen) {
            if (key != "servers")
                return false;
            seen[0] = nested(v, od::json_type::array, 1, [&] { servers = readList<Server>(v, 1, readServer); });
            return true;
        });
    }
    // Anything after the value is not JSON.
    const char *rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS)
        throw GiveUp{};
    return servers;
}

} // namespace

std::optional<QList<Server>> serversFromTextFast(std::string_view text, bool answer)
{
    try {
        const simdjson::padded_string padded(text); // the parser reads a little past the end
        od::parser parser;
        od::document doc = take(parser.iterate(padded));
        return readTop(doc, answer);
    } catch (const GiveUp &) {
        return std::nullopt;
    } catch (const simdjson::simdjson_error &) {
        return std::nullopt;
    }
}

} // namespace lumivane::catalogue_detail
