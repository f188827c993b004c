#pragma once

// What every request to a node's provisioning API shares.

#include "app/core/http.h"
#include "app/core/peer_json.h"
#include "app/storage/store_file.h"

#include <optional>

namespace lumivane::node_api {

// A node answers with a small JSON object; anything near this size is not a node's answer.
inline constexpr qint64 kAnswerMaxBytes = 1024 * 1024;

// Nodes speak plain HTTP on port 5000 and nothing else, so the node token travels unencrypted.
// It is the nodes' shared provisioning token, not a user's secret; it is never logged.
HttpHeaders headers();

// A node's answer as a log line, with any secret in it redacted.
QString bodyForLog(const QByteArray &body);

// A node's answer as JSON; throws when it is not JSON or is built to be slow to read.
Json parsedAnswer(const QByteArray &body);

// What the node answered as this user's configuration. Throws with the reason when the answer
// is not a JSON object or the chosen member is not a text; nullopt when it names no configuration.
std::optional<QString> configurationFromAnswer(const QByteArray &body);

} // namespace lumivane::node_api
