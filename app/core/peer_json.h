#pragma once

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <optional>

namespace lumivane {

// Parses a JSON answer from a peer (backend, node, echo service) into an order-keeping value.
// The order-keeping object looks keys up one by one, so an object with a huge number of members
// would take quadratic time; such objects, documents of more values than any answer holds (each
// one costs far more memory than its text), and absurd nesting are refused like malformed text.
// Nothing: the text is not JSON, or is beyond those limits.
std::optional<nlohmann::ordered_json> parsePeerJson(const QByteArray &text);

inline constexpr int kPeerJsonMaxMembers = 10000; // in any one object
// In the whole document: every value, nested ones, containers and the document itself included.
inline constexpr int kPeerJsonMaxValues = 100000;
inline constexpr int kPeerJsonMaxDepth = 256;

} // namespace lumivane
