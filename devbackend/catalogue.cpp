/*
 * Supplies the location catalogue, either read from a JSON file or generated from a fixed table of
 * places, and draws the flags for that table. A file is accepted only after its shape has been
 * checked level by level against key tables, and the first problem found is returned as text.
 * Generated entries are written with the same keys, and their image links carry the place code by
 * which the flag is later looked up. The platform filter relies on the checked shape. The
 * functions share only constant tables, so they can be called in any order.
 */
#include "catalogue.h"

#include <QFile>

#include <array>

namespace lumivane::devbackend {
namespace {

enum class Kind { Integer, Text, Boolean, Object, Array };

struct Key
{
    const char *name;
    Kind kind;
};

// The phrases complete the sentence "must be ..." in checkKeys(), so a new kind needs wording that
// fits there.
const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Integer:
        return "an integer";
    case Kind::Text:
        return "a text";
    case Kind::Boolean:
        return "true or false";
    case Kind::Object:
        return "an object";
    case Kind::Array:
        return "an array";
    }
    return "";
}

bool hasKind(const Json &value, Kind kind)
{
    switch (kind) {
    case Kind::Integer:
        // True for signed and unsigned integers but not for 1.0, which JSON parsing stores as a
        // floating-point number.
        return value.is_number_integer();
    case Kind::Text:
        return value.is_string();
    case Kind::Boolean:
        return value.is_boolean();
    case Kind::Object:
        return value.is_object();
    case Kind::Array:
        return value.is_array();
    }
    return false;
}

// Returns the first problem in table order, or an empty text when all keys are present with the
// right kind. Keys that are not in the table are ignored, so a file may carry extra members. N is
// deduced, which lets one function serve tables of different length.
template<size_t N>
QString checkKeys(const Json &object, const QString &where, const std::array<Key, N> &keys)
{
    if (!object.is_object())
        return QStringLiteral("%1: must be an object").arg(where);
    for (const Key &key : keys) {
        const auto it = object.find(key.name);
        if (it == object.end())
            return QStringLiteral("%1: missing key \"%2\"").arg(where, QLatin1String(key.name));
        // A key that is present but null fails here, since null matches none of the kinds.
        if (!hasKind(*it, key.kind))
            return QStringLiteral("%1: \"%2\" must be %3").arg(where, QLatin1String(key.name), QLatin1String(kindName(key.kind)));
    }
    return {};
}

// The required keys of one location. generateCatalogue() writes the same keys, so a change here
// has to be made there too. The nested objects have tables of their own below.
const std::array<Key, 8> kServerKeys{{{"id", Kind::Integer},
                                      {"image", Kind::Text},
                                      {"name", Kind::Text},
                                      {"platforms", Kind::Object},
                                      {"type", Kind::Text},
                                      {"status", Kind::Integer},
                                      {"created_at", Kind::Text},
                                      {"sub_servers", Kind::Array}}};
const std::array<Key, 5> kSubServerKeys{{{"id", Kind::Integer},
                                         {"server_id", Kind::Integer},
                                         {"name", Kind::Text},
                                         {"status", Kind::Integer},
                                         {"vps_server", Kind::Object}}};
const std::array<Key, 4> kNodeKeys{
    {{"id", Kind::Integer}, {"name", Kind::Text}, {"ip_address", Kind::Text}, {"domain", Kind::Text}}};
// All four flags are required, so a location must state false for a platform and cannot simply
// leave it out.
const std::array<Key, 4> kPlatformKeys{
    {{"android", Kind::Boolean}, {"ios", Kind::Boolean}, {"macos", Kind::Boolean}, {"windows", Kind::Boolean}}};

struct Place
{
    const char *code;
    const char *name;
    const char *city;
    const char *colours[3]; // vertical bands, or horizontal when the name says so
    bool horizontal;
};

// The position in this table decides which place a generated location gets, so inserting or moving
// a row changes the names and codes of generated catalogues.
const Place kPlaces[] = {
    {"de", "Germany", "Frankfurt", {"#000000", "#dd0000", "#ffce00"}, true},
    {"fr", "France", "Paris", {"#0055a4", "#ffffff", "#ef4135"}, false},
    {"nl", "Netherlands", "Amsterdam", {"#ae1c28", "#ffffff", "#21468b"}, true},
    {"it", "Italy", "Milan", {"#009246", "#ffffff", "#ce2b37"}, false},
    {"at", "Austria", "Vienna", {"#ed2939", "#ffffff", "#ed2939"}, true},
    {"be", "Belgium", "Brussels", {"#000000", "#fdda24", "#ef3340"}, false},
    {"ie", "Ireland", "Dublin", {"#169b62", "#ffffff", "#ff883e"}, false},
    {"ee", "Estonia", "Tallinn", {"#0072ce", "#000000", "#ffffff"}, true},
    {"lt", "Lithuania", "Vilnius", {"#fdb913", "#006a44", "#c1272d"}, true},
    {"hu", "Hungary", "Budapest", {"#ce2939", "#ffffff", "#477050"}, true},
    {"ro", "Romania", "Bucharest", {"#002b7f", "#fcd116", "#ce1126"}, false},
    {"bg", "Bulgaria", "Sofia", {"#ffffff", "#00966e", "#d62612"}, true},
};
constexpr int kPlaceCount = int(std::size(kPlaces));

} // namespace

// Checks keys and kinds, not values; an empty array passes. Each parent is checked before its
// children are read, because operator[] on a const JSON object requires the key to exist.
QString catalogueProblem(const Json &servers)
{
    if (!servers.is_array())
        return QStringLiteral("servers: must be an array");
    for (size_t i = 0; i < servers.size(); ++i) {
        const Json &server = servers[i];
        const QString where = QStringLiteral("servers[%1]").arg(i);
        QString problem = checkKeys(server, where, kServerKeys);
        if (problem.isEmpty())
            problem = checkKeys(server["platforms"], where + QStringLiteral(".platforms"), kPlatformKeys);
        // Has to come before the loop below, which counts on "sub_servers" being present and an
        // array.
        if (!problem.isEmpty())
            return problem;
        const Json &subs = server["sub_servers"];
        for (size_t j = 0; j < subs.size(); ++j) {
            const QString subWhere = where + QStringLiteral(".sub_servers[%1]").arg(j);
            problem = checkKeys(subs[j], subWhere, kSubServerKeys);
            if (problem.isEmpty())
                problem = checkKeys(subs[j]["vps_server"], subWhere + QStringLiteral(".vps_server"), kNodeKeys);
            if (!problem.isEmpty())
                return problem;
        }
    }
    return {};
}

std::optional<Json> loadCatalogue(const QString &path, QString *error)
{
    // Builds the message and returns nullopt, so each failure is one return statement. `error` may
    // be null when the caller does not want the text.
    auto fail = [&](const QString &reason) {
        if (error)
            *error = QStringLiteral("catalogue %1: %2").arg(path, reason);
        return std::nullopt;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    const Json doc = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (doc.is_discarded())
        return fail(QStringLiteral("is not JSON; fix its syntax"));
    Json servers;
    if (doc.is_array())
        servers = doc;
    else if (doc.is_object() && doc.contains("servers"))
        servers = doc["servers"];
    else
        return fail(QStringLiteral("must be an array of locations or an object with \"servers\""));
    const QString problem = catalogueProblem(servers);
    if (!problem.isEmpty())
        return fail(problem);
    return servers;
}

// The result depends only on `spec`, so equal input gives equal ids and names. A count of zero or
// less gives an empty array.
Json generateCatalogue(const GeneratedCatalogue &spec)
{
    Json servers = Json::array();
    // Counts on across all locations, so no two sub-servers share an id: the first location gets 1
    // and 2, the second 3, the third 4 and 5.
    int subId = 0;
    for (int i = 0; i < spec.count; ++i) {
        const Place &place = kPlaces[i % kPlaceCount];
        // Numbers the repeats once the table is used up. With 12 places, i = 12 is Germany again
        // with round 1 and suffix " 2", giving "Germany 2" with sub-servers "Frankfurt 2 1" and
        // "Frankfurt 2 2".
        const int round = i / kPlaceCount;
        const std::string suffix = round ? " " + std::to_string(round + 1) : std::string();
        Json subs = Json::array();
        // Alternates between two and one, so both cases occur as soon as there are two locations.
        const int subCount = i % 2 == 0 ? 2 : 1;
        for (int k = 0; k < subCount; ++k) {
            ++subId;
            subs.push_back(Json{
                {"id", subId},
                {"server_id", i + 1},
                {"name", std::string(place.city) + suffix + " " + std::to_string(k + 1)},
                {"status", 1},
                {"vps_server", Json{{"id", subId},
                                    {"name", "node-" + std::to_string(subId)},
                                    {"ip_address", spec.nodeAddress.toStdString()},
                                    {"domain", spec.nodeDomain.toStdString()}}},
            });
        }
        // The id is i + 1, the same value its sub-servers carry as "server_id". Every third
        // location is premium, starting with id 3. `subs` is made anew in each pass, so moving it
        // out here is fine.
        servers.push_back(Json{
            {"id", i + 1},
            {"image", (spec.imageBaseUrl + QStringLiteral("/flags/%1.svg").arg(QLatin1String(place.code))).toStdString()},
            {"name", std::string(place.name) + suffix},
            {"platforms", Json{{"android", true}, {"ios", true}, {"macos", true}, {"windows", true}}},
            {"type", i % 3 == 2 ? "premium" : "free"},
            {"status", 1},
            {"created_at", "2024-05-01T10:20:30.000000Z"},
            {"sub_servers", std::move(subs)},
        });
    }
    return servers;
}

std::optional<QByteArray> flagSvg(const QString &code)
{
    for (const Place &place : kPlaces) {
        // The comparison is exact, so "DE" finds nothing.
        if (code != QLatin1String(place.code))
            continue;
        QByteArray svg =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"60\" height=\"40\" viewBox=\"0 0 3 3\" preserveAspectRatio=\"none\">";
        // The drawing area is 3 by 3 units stretched to 60 by 40, so each band is one unit thick
        // and its index is also its offset: band 1 starts at y = 1 in a horizontal flag and at x =
        // 1 in a vertical one.
        for (int band = 0; band < 3; ++band) {
            const QByteArray at = QByteArray::number(band);
            svg += place.horizontal ? "<rect x=\"0\" y=\"" + at + "\" width=\"3\" height=\"1\""
                                    : "<rect x=\"" + at + "\" y=\"0\" width=\"1\" height=\"3\"";
            svg += " fill=\"" + QByteArray(place.colours[band]) + "\"/>";
        }
        return svg + "</svg>";
    }
    return std::nullopt;
}

// Keeps the catalogue's order and copies each matching location whole, sub-servers included. Every
// entry must have a "platforms" object; a platform missing inside it counts as not offered.
Json serversForPlatform(const Json &servers, const QString &platform)
{
    Json offered = Json::array();
    const std::string key = platform.toStdString();
    for (const Json &server : servers)
        if (server["platforms"].value(key, false))
            offered.push_back(server);
    return offered;
}

} // namespace lumivane::devbackend
