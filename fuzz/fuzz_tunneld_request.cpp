// A request line on the daemon's socket, as far as it goes without the system: parsed, its
// arguments read, and answered. Every answer is one line of a JSON object that carries the
// request's id back, whatever the line held.
#include "fuzz_support.h"
#include "service/protocol.h"
#include "tunnel/tunnel_config.h"

using namespace lumivane;
using namespace lumivane::tunneld;
namespace p = lumivane::tunneld::protocol;

namespace {

void checkAnswer(const QByteArray &line, const p::Json &id)
{
    fuzz::require(line.endsWith('\n') && line.count('\n') == 1, "an answer that is not one line", QString::fromUtf8(line));
    const p::Json answer = p::Json::parse(line.constBegin(), line.constEnd() - 1, nullptr, false);
    fuzz::require(answer.is_object() && answer.contains("id") && answer.contains("ok"), "an answer that is not an answer",
                  QString::fromUtf8(line));
    // A text id with bytes that are not UTF-8 comes back with them replaced; any other comes back as it was.
    if (!id.is_string() || QString::fromStdString(id.get<std::string>()).toStdString() == id.get<std::string>())
        fuzz::require(answer["id"] == id, "the answer carries another id", QString::fromUtf8(line));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line = fuzz::bytes(data, size);
    const p::RequestParse parsed = p::parseRequest(line);
    if (!parsed.request) {
        fuzz::require(!parsed.error.isEmpty(), "a refused request without a reason");
        checkAnswer(p::errorAnswer(parsed.id, {ErrorCode::Refused, parsed.error}), parsed.id);
        return 0;
    }
    const p::Request &request = *parsed.request;
    fuzz::require(request.id.is_number_integer() || request.id.is_string(), "a request id of another kind");

    if (const auto name = p::stringArgument(request.body, "name"))
        (void)isValidInterfaceName(*name);
    if (const auto config = p::stringArgument(request.body, "config"))
        (void)parseTunnelConfig(*config);
    (void)p::stringArgument(request.body, "serverAddress");
    (void)p::stringArgument(request.body, "providerId");

    checkAnswer(p::errorAnswer(request.id, {ErrorCode::Refused, QStringLiteral("unknown operation \"%1\"").arg(request.op.left(40))}),
                request.id);
    p::Json results = p::Json::object();
    results["stage"] = "connected";
    checkAnswer(p::okAnswer(request.id, std::move(results)), request.id);
    return 0;
}
