#pragma once

#include "http_endpoint.h"

#include <QString>

#include <optional>

namespace lumivane::devbackend {

// Reads a catalogue file: either {"servers": [...]} or the array itself. Every location is checked
// against the shape clients decode (keys and kinds), so a typo is reported at start with its place
// ("servers[2].sub_servers[0].vps_server: missing key \"domain\"") instead of breaking clients later.
std::optional<Json> loadCatalogue(const QString &path, QString *error);

// Checks one catalogue array; an empty text when it is fine.
QString catalogueProblem(const Json &servers);

struct GeneratedCatalogue
{
    int count = 0;
    QString nodeDomain;   // where every generated node points
    QString nodeAddress;  // its "ip_address"
    QString imageBaseUrl; // flags are served by the backend under this URL + "/flags/"
};

// `count` locations named after real places, one or two sub-servers each, all served by one node.
Json generateCatalogue(const GeneratedCatalogue &spec);

// A small SVG flag for a generated location's code; nothing for an unknown code.
std::optional<QByteArray> flagSvg(const QString &code);

// The locations offered on a platform ("android", "ios", "macos", "windows").
Json serversForPlatform(const Json &servers, const QString &platform);

} // namespace lumivane::devbackend
