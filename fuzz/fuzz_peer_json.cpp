// Peers' JSON: whatever arrives, the reader answers without exceeding its limits, and what it
// accepts writes out as text it accepts again as the same value, member order kept.
#include "app/core/peer_json.h"
#include "fuzz_support.h"

using namespace lumivane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = fuzz::bytes(data, size);
    const std::optional<nlohmann::ordered_json> value = parsePeerJson(text);
    if (!value)
        return 0;
    const std::string written = value->dump();
    const std::optional<nlohmann::ordered_json> again = parsePeerJson(QByteArray::fromStdString(written));
    fuzz::require(again.has_value(), "the written form is refused", QString::fromStdString(written));
    fuzz::require(*again == *value && again->dump() == written, "the written form reads as another value",
                  QString::fromStdString(written));
    return 0;
}
