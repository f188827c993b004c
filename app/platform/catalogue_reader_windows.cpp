// The Windows build has no simdjson: the streaming reader reads every catalogue, which gives the
// same records and the same failure texts, only more slowly on a very large answer.
#include "app/model/server_json_detail.h"

namespace lumivane::catalogue_detail {

std::optional<QList<Server>> serversFromTextFast(std::string_view, bool)
{
    return std::nullopt;
}

} // namespace lumivane::catalogue_detail
