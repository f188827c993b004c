/*
 * Turns a peer's text into a JSON value while a parser callback counts nesting, values and object
 * members, so that an oversized document is abandoned midway instead of being built in full. The
 * callback leaves by throwing BeyondLimits, which is caught here and gives the same empty result
 * as malformed text.
 */
#include "app/core/peer_json.h"

#include <vector>

namespace lumivane {
namespace {

struct BeyondLimits
{};

} // namespace

std::optional<nlohmann::ordered_json> parsePeerJson(const QByteArray &text)
{
    using Json = nlohmann::ordered_json;
    std::vector<int> members; // per open container
    int values = 0;
    auto watch = [&members, &values](int depth, Json::parse_event_t event, Json &) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // The outermost container has depth 0, so 256 nested ones pass and the 257th is
            // refused.
            if (depth >= kPeerJsonMaxDepth || ++values > kPeerJsonMaxValues)
                throw BeyondLimits{};
            // Arrays get a counter too, which stays 0, so that each end event pops its own entry.
            members.push_back(0);
            break;
        case Json::parse_event_t::key:
            if (!members.empty() && ++members.back() > kPeerJsonMaxMembers)
                throw BeyondLimits{};
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!members.empty())
                members.pop_back();
            break;
        case Json::parse_event_t::value: // a scalar; containers were counted at their start
            if (++values > kPeerJsonMaxValues)
                throw BeyondLimits{};
            break;
        }
        return true;
    };
    try {
        // With exceptions off, a syntax error gives a discarded value; BeyondLimits still gets
        // out, as the callback throws it.
        Json value = Json::parse(text.constBegin(), text.constEnd(), watch, false);
        if (value.is_discarded())
            return std::nullopt;
        return value;
    } catch (const BeyondLimits &) {
        return std::nullopt;
    }
}

} // namespace lumivane
