#include "app/provisioning/node_api.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"

#include <stdexcept>

namespace lumivane::node_api {

HttpHeaders headers()
{
    return {
        {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"X-API-Token", settings().nodeApiToken.toUtf8()}};
}

QString bodyForLog(const QByteArray &body)
{
    return redactSecrets(QString::fromUtf8(body));
}

Json parsedAnswer(const QByteArray &body)
{
    std::optional<Json> doc = parsePeerJson(body);
    if (!doc)
        throw std::runtime_error("the answer is not JSON");
    return std::move(*doc);
}

} // namespace lumivane::node_api
