// The catalogue readers: the fast one vouches only for texts the streaming one accepts, with the
// same records; the streaming one agrees with decoding a JSON tree, failure wording included;
// and the cached form of any accepted catalogue reads back as the same records.
#include "app/model/server.h"
#include "app/model/server_json_detail.h"
#include "fuzz_support.h"

using namespace lumivane;
using namespace lumivane::catalogue_detail;

namespace {

struct Outcome
{
    std::optional<QList<Server>> servers;
    QString error;
};

template<class Read>
Outcome outcomeOf(Read &&read)
{
    Outcome outcome;
    try {
        outcome.servers = read();
    } catch (const CatalogueFormatError &error) {
        outcome.error = error.message();
    }
    return outcome;
}

void checkCachedForm(const QList<Server> &servers)
{
    const std::string cached = serversToJsonText(servers);
    const Outcome back = outcomeOf([&] { return serversFromJsonText(cached); });
    fuzz::require(back.servers.has_value(), "the cached form is refused", back.error);
    fuzz::require(*back.servers == servers, "the cached form reads back as other records", QString::fromStdString(cached));
    // Writing is direct; its bytes are those of dumping the records' JSON.
    Json array = Json::array();
    for (const Server &server : servers)
        array.push_back(server.toJson());
    fuzz::require(array.dump() == cached, "the cached form differs from the records' JSON", QString::fromStdString(cached));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quietDebugLog();
    const std::string_view text = fuzz::view(data, size);
    for (const bool answer : {false, true}) {
        const Outcome streaming = outcomeOf([&] { return serversFromTextStreaming(text, answer); });
        const std::optional<QList<Server>> fast = serversFromTextFast(text, answer);
        if (fast) {
            fuzz::require(streaming.servers.has_value(), "the fast reader accepts what the streaming one refuses",
                          streaming.error);
            fuzz::require(*fast == *streaming.servers, "the two readers give different records");
        }
        if (streaming.servers)
            checkCachedForm(*streaming.servers);
    }

    // A list of locations as a tree: same verdict, same words.
    const nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
    if (!tree.is_discarded()) {
        const Outcome fromText = outcomeOf([&] { return serversFromTextStreaming(text, false); });
        const Outcome fromTree = outcomeOf([&] { return serversFromJson(tree); });
        fuzz::require(fromText.servers.has_value() == fromTree.servers.has_value(), "text and tree disagree",
                      fromText.error + QStringLiteral(" | ") + fromTree.error);
        if (fromTree.servers)
            fuzz::require(*fromText.servers == *fromTree.servers, "text and tree give different records");
        else
            fuzz::require(fromText.error == fromTree.error, "text and tree explain a failure differently",
                          fromText.error + QStringLiteral(" | ") + fromTree.error);
    }
    return 0;
}
