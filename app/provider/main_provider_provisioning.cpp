// MainProvider's node provisioning: this device as a client on a VPS node, and its WireGuard
// configuration, with a built-in fallback when a node answers without one.
#include "app/provider/main_provider.h"

#include "app/core/debug_log.h"
#include "app/core/peer_json.h"
#include "app/core/http.h"
#include "app/core/settings.h"
#include "app/storage/preferences_store.h"

#include <QRegularExpression>
#include <QUrl>

namespace lumivane {
namespace {

// A node answers with a small JSON object; anything near this size is not a node's answer.
constexpr qint64 kNodeAnswerMaxBytes = 1024 * 1024;

const QString kConfigKey = QStringLiteral("current_wireguard_config");
const QString kConfigServerKey = QStringLiteral("current_wireguard_server_url");

// Nodes speak plain HTTP on port 5000 and nothing else, so the node token travels unencrypted.
// It is the nodes' shared provisioning token, not a user's secret; it is never logged.
HttpHeaders nodeHeaders()
{
    return {{"Content-Type", "application/json"},
            {"Accept", "application/json"},
            {"X-API-Token", settings().nodeApiToken.toUtf8()}};
}

QString bodyForLog(const QByteArray &body)
{
    return redactSecrets(QString::fromUtf8(body));
}

// Control characters shown as escapes, so a hostile value cannot start a log line of its own.
QString printable(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// The endpoint host goes into a configuration line: only a host name or an IPv4 address may,
// so that nothing in it can end the line or add keys.
bool isPlainHostName(const QString &host)
{
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*\\.?$"));
    return host.size() <= 253 && hostName.match(host).hasMatch();
}

bool isWireGuardKey(const QString &key)
{
    static const QRegularExpression base64Key(QStringLiteral("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$"));
    return base64Key.match(key).hasMatch();
}

// A node's answer as JSON; throws when it is not JSON or is built to be slow to read.
Json parsedAnswer(const QByteArray &body)
{
    std::optional<Json> doc = parsePeerJson(body);
    if (!doc)
        throw std::runtime_error("the answer is not JSON");
    return std::move(*doc);
}

// What the node answered as this user's configuration. Throws with the reason when the answer
// is not a JSON object or the chosen member is not a text; nullopt when it names no configuration.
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
    if (doc.contains("config")) {
        QString config = text(doc["config"], "config");
        debugLog(QStringLiteral("✅ WireGuard config saved successfully"));
        return config;
    }
    if (doc.contains("configuration") || doc.contains("wireguard_config")) {
        const Json configuration = doc.value("configuration", Json());
        QString config = configuration.is_null() ? text(doc.value("wireguard_config", Json()), "wireguard_config")
                                                 : text(configuration, "configuration");
        debugLog(QStringLiteral("✅ WireGuard config (alternative format) saved successfully"));
        return config;
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<bool> MainProvider::pleaseRegisterUserInVPS(QString nodeBaseUrl)
{
    const QString begins = QStringLiteral("🔵 Registering user in VPS server: ") + nodeBaseUrl;
    debugLog(begins);
    debugLog(begins);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        const std::optional<QString> name = store->getString(QStringLiteral("name"));
        const std::optional<QString> pass = store->getString(QStringLiteral("pass"));
        if (!name || !pass) {
            debugLog(QStringLiteral("❌ Name or password is missing"));
            co_return false;
        }
        // The password only proves that a sign-in happened; the node never sees it.
        const QString clientId = QString(*name).replace(QLatin1Char(' '), QLatin1Char('-')) + QStringLiteral("_windows");
        debugLog(QStringLiteral("name1: ") + clientId);

        const Json request{{"name", clientId.toStdString()}};
        const HttpResponse answer = co_await httpRequest("POST", QUrl(nodeBaseUrl + QStringLiteral("/api/clients/generate")),
                                                         nodeHeaders(), QByteArray::fromStdString(request.dump()),
                                                         kDefaultHttpTimeout, kNodeAnswerMaxBytes);
        if (!answer.answered)
            throw std::runtime_error(answer.error.toStdString());
        debugLog(QStringLiteral("Second response status: ") + bodyForLog(answer.body));
        const Json decoded = parsedAnswer(answer.body);
        debugLog(QStringLiteral("Second response body: ") + redactSecrets(QString::fromStdString(decoded.dump())));
        co_return true;
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("❌ Exception during registration on ") + nodeBaseUrl + QStringLiteral(": ")
                 + redactSecrets(QString::fromStdString(error.what())));
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> MainProvider::getSelectedWireguardVPNConfig(QString nodeDomain)
{
    QPointer<MainProvider> self(this);
    try {
        DocumentStore &documents = DocumentStore::instance();
        co_await documents.open();
        PreferencesStore *store = co_await PreferencesStore::instance();
        if (!self)
            co_return std::nullopt;

        debugLog(QStringLiteral("Getting WireGuard config for server: ") + nodeDomain);
        showCustomSnackBar(QStringLiteral("Getting WireGuard config"), QStringLiteral("Requesting config from ") + nodeDomain);
        const std::optional<QString> name = store->getString(QStringLiteral("name"));
        debugLog(QStringLiteral("Name: ") + name.value_or(QString()));
        if (!name || name->isEmpty()) {
            showCustomSnackBar(QStringLiteral("Getting WireGuard config"), QStringLiteral("UUser not found"));
            debugLog(QStringLiteral("❌ No user name found in storage"));
            co_return std::nullopt;
        }
        const QString clientId = *name + QStringLiteral("_windows");
        debugLog(QStringLiteral("🔄 Registering WireGuard client with ID: ") + clientId);

        // The id is one path segment: a "/" or "?" in a user name must not change the path.
        const QUrl url = QUrl::fromEncoded(QStringLiteral("http://%1:5000/api/clients/").arg(nodeDomain).toUtf8()
                                           + QUrl::toPercentEncoding(clientId));
        debugLog(QStringLiteral("🔄 Trying to get WireGuard config"));
        const HttpResponse answer = co_await httpRequest("GET", url, nodeHeaders(), {}, kDefaultHttpTimeout, kNodeAnswerMaxBytes);
        if (!self)
            co_return std::nullopt;
        std::optional<QByteArray> body;
        if (!answer.answered) {
            debugLog(QStringLiteral("⚠️ Error with config endpoint ") + answer.error);
            showCustomSnackBar(QStringLiteral("Config Endpoint Error"), QStringLiteral("Error: ") + answer.error);
        } else {
            debugLog(QStringLiteral("🔄 WireGuard config response: ") + bodyForLog(answer.body));
            if (answer.status == 200) {
                debugLog(QStringLiteral("✅ Successfully got WireGuard config"));
                showCustomSnackBar(QStringLiteral("Config Received"), QStringLiteral("Got config from ") + nodeDomain);
                body = answer.body;
            } else {
                const QString status = QString::number(answer.status);
                debugLog(QStringLiteral("⚠️ Config request failed with status: ") + status);
                showCustomSnackBar(QStringLiteral("Config Error"), QStringLiteral("Status: ") + status);
            }
        }
        if (!body) {
            debugLog(QStringLiteral("❌ All WireGuard config endpoints failed"));
            co_return std::nullopt;
        }

        try {
            if (std::optional<QString> config = configurationFromAnswer(*body))
                co_return config;
            debugLog(QStringLiteral("❌ Response doesn't contain WireGuard configuration"));
        } catch (const std::exception &error) {
            debugLog(QStringLiteral("❌ Failed to parse WireGuard config response: ")
                     + redactSecrets(QString::fromStdString(error.what())));
        }

        debugLog(QStringLiteral("⚠️ Using fallback WireGuard configuration"));
        const QString fallback = generateStaticWireGuardConfig(nodeDomain);
        if (fallback.isEmpty())
            co_return std::nullopt; // refused; the reason is logged
        co_await documents.write(kConfigKey, fallback.toStdString());
        co_await documents.write(kConfigServerKey, nodeDomain.toStdString());
        co_return fallback;
    } catch (const StoreError &error) {
        debugLog(QStringLiteral("Error getting WireGuard config: ") + error.message());
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error getting WireGuard config: ") + QString::fromStdString(error.what()));
    }
    co_return std::nullopt;
}

QString MainProvider::generateStaticWireGuardConfig(const QString &server)
{
    QString host = server;
    host.remove(QStringLiteral("http://"));
    host.remove(QStringLiteral(":5000"));
    if (!isPlainHostName(host)) {
        debugLog(QStringLiteral("❌ Fallback WireGuard configuration refused: the node domain \"%1\" is not a plain host name")
                     .arg(printable(host)));
        return {};
    }
    const Settings &values = settings();
    if (!isWireGuardKey(values.fallbackPrivateKey) || !isWireGuardKey(values.fallbackPeerPublicKey)) {
        debugLog(QStringLiteral("❌ Fallback WireGuard configuration unavailable: set fallbackPrivateKey and "
                                "fallbackPeerPublicKey in the settings file to 44-character base64 WireGuard keys"));
        return {};
    }
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = %1\n"
                          "Address = 10.7.0.2/24\n"
                          "DNS = 1.1.1.1, 8.8.8.8\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = %2\n"
                          "AllowedIPs = 0.0.0.0/0\n"
                          "Endpoint = %3:51820\n"
                          "PersistentKeepalive = 25\n")
        .arg(values.fallbackPrivateKey, values.fallbackPeerPublicKey, host);
}

} // namespace lumivane
