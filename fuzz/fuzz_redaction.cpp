// Redaction of bodies and configurations before they are logged: any text is redacted in bounded
// time, and a private key on a configuration line, written plainly or inside a JSON text, never
// survives it, whatever surrounds that line.
#include "app/core/debug_log.h"
#include "fuzz_support.h"

using namespace lumivane;

namespace {

const QString kKey = QStringLiteral("2ESsE4otlG57KDfofYuvdMqJHYYNlLWqIkq5v8wJarw=");

// How the key's line is written: a file's line, a JSON text's escaped line, or with tabs.
const QString kLines[][2] = {
    {QStringLiteral("\nPrivateKey = "), QStringLiteral("\n")},
    {QStringLiteral("\\nPrivateKey = "), QStringLiteral("\\n")},
    {QStringLiteral("\n\tPrivateKey\t=\t"), QStringLiteral("\r\n")},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    (void)redactSecrets(text);

    if (size == 0)
        return 0;
    const auto &[before, after] = kLines[data[0] % std::size(kLines)];
    const qsizetype middle = text.size() / 2;
    const QString withKey = text.left(middle) + before + kKey + after + text.mid(middle);
    const QString redacted = redactSecrets(withKey);
    fuzz::require(!redacted.contains(kKey), "a private key survives redaction", withKey);
    return 0;
}
