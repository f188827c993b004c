// A node's answer to the configuration request, as the client handles it: logged redacted, read
// for a configuration, which then goes to the daemon. And the node's domain, which the fallback
// configuration is built around: whatever it is, the fallback is refused or reads as a
// configuration the daemon accepts, with that node as its endpoint.
#include "app/core/settings.h"
#include "app/provisioning/node_api.h"
#include "app/provisioning/provisioning.h"
#include "fuzz_support.h"
#include "tunnel/tunnel_config.h"

using namespace lumivane;

namespace {

const QString kPrivateKey = QStringLiteral("zda884CeZqGBzvlr7nFxUDeidmCkBjmWTgcFgN9en+U=");
const QString kPeerKey = QStringLiteral("BbMV7mPudHc/9x1h9B+h1nyXFsyvGvDvhasHp4QXIDg=");

void useFallbackKeys()
{
    static const bool set = [] {
        Settings values = Settings::defaults();
        values.fallbackPrivateKey = kPrivateKey;
        values.fallbackPeerPublicKey = kPeerKey;
        setSettingsForTesting(values);
        return true;
    }();
    (void)set;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quietDebugLog();
    useFallbackKeys();
    const QByteArray body = fuzz::bytes(data, size);

    (void)node_api::bodyForLog(body);
    try {
        if (const std::optional<QString> config = node_api::configurationFromAnswer(body))
            (void)tunneld::parseTunnelConfig(*config);
    } catch (const std::exception &error) {
        (void)redactSecrets(QString::fromStdString(error.what()));
    }

    const QString domain = QString::fromUtf8(body);
    const QString fallback = Provisioning::generateStaticWireGuardConfig(domain);
    if (!fallback.isEmpty()) {
        const tunneld::ConfigParseResult parsed = tunneld::parseTunnelConfig(fallback);
        fuzz::require(parsed.config.has_value(), "the daemon refuses the fallback configuration",
                      parsed.error + QStringLiteral("\n") + fallback);
        fuzz::require(parsed.config->peers.size() == 1 && parsed.config->privateKey == kPrivateKey &&
                          parsed.config->peers.front().publicKey == kPeerKey,
                      "the fallback configuration has other keys or peers than the settings give", fallback);
        static const qsizetype lines = Provisioning::generateStaticWireGuardConfig(QStringLiteral("node.test")).count(u'\n');
        fuzz::require(fallback.count(u'\n') == lines, "the node domain added lines to the fallback configuration", fallback);
    }
    return 0;
}
