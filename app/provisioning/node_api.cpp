/*
 * Builds the headers for requests to a node and turns a node's answer into JSON, a configuration
 * text or a redacted log line. An unusable answer is reported by exception, so callers need a
 * handler around the parsing functions. An object that names no configuration is not an error and
 * gives nullopt.
 */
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

std::optional<QString> configurationFromAnswer(const QByteArray &body)
{
    const Json doc = parsedAnswer(body);
    if (!doc.is_object())
        throw std::runtime_error("the answer is not a JSON object");
    const auto text = [](const Json &value, const char *name) {
        if (!value.is_string())
            throw std::runtime_error(std::string("\"") + name + "\" is not a text");
        return QString::fromStdString(value.get<std::string>());
    };
    // "config" wins over the other two names, and its mere presence decides: {"config": null}
    // throws and the others are not tried.
    if (doc.contains("config")) {
        QString config = text(doc["config"], "config");
        debugLog(QStringLiteral("✅ WireGuard config saved successfully"));
        return config;
    }
    if (doc.contains("configuration") || doc.contains("wireguard_config")) {
        // A missing or null "configuration" gives way to "wireguard_config". With
        // {"configuration": null} alone, the error therefore names "wireguard_config".
        const Json configuration = doc.value("configuration", Json());
        QString config = configuration.is_null() ? text(doc.value("wireguard_config", Json()), "wireguard_config")
                                                 : text(configuration, "configuration");
        debugLog(QStringLiteral("✅ WireGuard config (alternative format) saved successfully"));
        return config;
    }
    return std::nullopt;
}

} // namespace lumivane::node_api
