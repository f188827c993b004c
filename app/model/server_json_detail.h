#pragma once

// Shared by the two catalogue readers (from a JSON tree, and streaming from text), so that both
// accept the same input and explain a failure in the same words.

#include "app/model/server.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace lumivane::catalogue_detail {

enum class JsonKind : unsigned char { Missing, Null, Boolean, Integer, BigInteger, Float, String, Array, Object };

template<class J>
JsonKind kindOf(const J &value)
{
    switch (value.type()) {
    case nlohmann::detail::value_t::null:
        return JsonKind::Null;
    case nlohmann::detail::value_t::boolean:
        return JsonKind::Boolean;
    case nlohmann::detail::value_t::string:
        return JsonKind::String;
    case nlohmann::detail::value_t::array:
        return JsonKind::Array;
    case nlohmann::detail::value_t::object:
        return JsonKind::Object;
    case nlohmann::detail::value_t::number_integer:
        return JsonKind::Integer;
    case nlohmann::detail::value_t::number_unsigned:
        return value.template get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()) ? JsonKind::BigInteger
                                                                                                       : JsonKind::Integer;
    case nlohmann::detail::value_t::number_float:
        return JsonKind::Float;
    default:
        return JsonKind::Null; // binary and discarded values never come out of a text parse
    }
}

CatalogueFormatError missing(const char *key);
CatalogueFormatError wrongKind(const char *key, const char *wanted, JsonKind found);
CatalogueFormatError notAnObject(JsonKind found);
CatalogueFormatError notAnArrayOfLocations(JsonKind found);
CatalogueFormatError notADateTime(const char *key, std::string_view text);
// A failure inside a nested record, placed: "[3]" + "sub_servers[0].id" -> "[3].sub_servers[0].id".
CatalogueFormatError within(const QString &place, const CatalogueFormatError &inner);

// The two text readers behind serversFromJsonText (answer false) and serversFromAnswerText (answer
// true). The fast one returns nothing when it cannot vouch for the text; the streaming one then
// decides, and explains a failure.
std::optional<QList<Server>> serversFromTextFast(std::string_view text, bool answer);
QList<Server> serversFromTextStreaming(std::string_view text, bool answer);

} // namespace lumivane::catalogue_detail
