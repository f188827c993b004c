// The daemon's configuration parser: what it accepts it writes out as text that it accepts again
// and writes out the same way, with no line a node could have slipped in; what it refuses it
// explains without echoing a key.
#include "fuzz_support.h"
#include "tunnel/tunnel_config.h"

#include <QRegularExpression>

using namespace lumivane;
using namespace lumivane::tunneld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    const ConfigParseResult parsed = parseTunnelConfig(text);
    if (!parsed.config) {
        fuzz::require(!parsed.error.isEmpty(), "a refusal without a reason");
        static const QRegularExpression keyShape(QStringLiteral("[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="));
        for (auto it = keyShape.globalMatch(text); it.hasNext();) {
            const QString key = it.next().captured();
            fuzz::require(!parsed.error.contains(key), "the refusal shows a key", parsed.error);
        }
        return 0;
    }
    fuzz::require(parsed.error.isEmpty(), "an accepted configuration with an error", parsed.error);

    const QString rendered = parsed.config->render();
    for (const QChar c : rendered)
        fuzz::require(c == u'\n' || (c.unicode() >= 0x20 && c.unicode() != 0x7f), "a control character in the written form",
                      rendered);
    for (const QString &line : rendered.split(u'\n')) {
        static const QRegularExpression allowed(QRegularExpression::anchoredPattern(QStringLiteral(
            "|\\[Interface\\]|\\[Peer\\]|(PrivateKey|Address|DNS|MTU|ListenPort|FwMark|PublicKey|PresharedKey|AllowedIPs|"
            "Endpoint|PersistentKeepalive) = [^=#]*=?")));
        fuzz::require(allowed.match(line).hasMatch(), "a line the daemon does not write", line);
    }

    const ConfigParseResult again = parseTunnelConfig(rendered);
    fuzz::require(again.config.has_value(), "the written form is refused", again.error + QStringLiteral("\n") + rendered);
    fuzz::require(again.config->render() == rendered, "the written form changes when read again", rendered);
    return 0;
}
