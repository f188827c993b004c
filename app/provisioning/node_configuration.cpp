// This user's WireGuard configuration from a node, or the fallback when the node names none.
#include "app/provisioning/provisioning.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/core/snack_bar.h"
#include "app/provisioning/node_api.h"
#include "app/storage/preferences_store.h"

#include <QUrl>

namespace lumivane {
namespace {

// Asks a node over HTTP for the stored user's client configuration and hands the text back to the
// caller. The path runs from the stored name to a client id, a GET request, a status check and
// then the parsing of the answer. Only a 200 answer gets as far as parsing; if no configuration
// can be read from it, the built-in fallback is generated and written under the two keys below. A
// missing name, an unanswered request or another status ends the call with nullopt, and its reason
// is kept in `m_configurationFailure`.
const QString kConfigKey = QStringLiteral("current_wireguard_config");
const QString kConfigServerKey = QStringLiteral("current_wireguard_server_url");

} // namespace

// Marks the notice as one about the connection, so callers need not set that themselves, and keeps
// a copy for `configurationFailure()` besides raising it.
void Provisioning::failConfiguration(Notice notice)
{
    notice.aboutConnection = true;
    m_configurationFailure = notice;
    raiseNotice(notice);
}

QCoro::Task<std::optional<QString>> Provisioning::getSelectedWireguardVPNConfig(QString nodeDomain)
{
    // The object can be destroyed while the coroutine is suspended, so `gone()` is checked after
    // an await before any member is used again. `nodeDomain` is taken by value for the same
    // reason: the coroutine keeps its own copy.
    const OwnerGuard owner(this);
    // Cleared before the first await, so a reason left by an earlier call is not taken for this
    // one's.
    m_configurationFailure = {};
    try {
        DocumentStore &documents = DocumentStore::instance();
        co_await documents.open();
        PreferencesStore *store = co_await PreferencesStore::instance();
        if (owner.gone())
            co_return std::nullopt;

        debugLog(QStringLiteral("Getting WireGuard config for server: ") + nodeDomain);
        showSnackBar(QStringLiteral("Getting WireGuard config"), QStringLiteral("Requesting config from ") + nodeDomain);
        const std::optional<QString> name = store->getString(QStringLiteral("name"));
        debugLog(QStringLiteral("Name: ") + name.value_or(QString()));
        // An empty name counts as missing; it would otherwise give the bare id "_windows".
        if (!name || name->isEmpty()) {
            failConfiguration(
                {QStringLiteral("Getting WireGuard config"), QStringLiteral("UUser not found"), NoticeCause::NoConfiguration});
            debugLog(QStringLiteral("❌ No user name found in storage"));
            co_return std::nullopt;
        }
        // For the name "a/b" the id is "a/b_windows", and the request path ends in
        // "a%2Fb_windows".
        const QString clientId = *name + QStringLiteral("_windows");
        debugLog(QStringLiteral("🔄 Registering WireGuard client with ID: ") + clientId);

        // The id is one path segment: a "/" or "?" in a user name must not change the path.
        const QUrl url = QUrl::fromEncoded(QStringLiteral("http://%1:5000/api/clients/").arg(nodeDomain).toUtf8() +
                                           QUrl::toPercentEncoding(clientId));
        debugLog(QStringLiteral("🔄 Trying to get WireGuard config"));
        const HttpResponse answer =
            co_await httpRequest("GET", url, node_api::headers(), {}, kDefaultHttpTimeout, node_api::kAnswerMaxBytes);
        if (owner.gone())
            co_return std::nullopt;
        // Set only on a 200 answer, so the failing branches share the single exit below.
        std::optional<QByteArray> body;
        if (!answer.answered) {
            debugLog(QStringLiteral("⚠️ Error with config endpoint ") + answer.error);
            failConfiguration({QStringLiteral("Config Endpoint Error"), QStringLiteral("Error: ") + answer.error,
                               answer.noNetwork ? NoticeCause::NoNetwork : NoticeCause::NodeUnreachable, nodeDomain});
        } else {
            debugLog(QStringLiteral("🔄 WireGuard config response: ") + node_api::bodyForLog(answer.body));
            if (answer.status == 200) {
                debugLog(QStringLiteral("✅ Successfully got WireGuard config"));
                showSnackBar(QStringLiteral("Config Received"), QStringLiteral("Got config from ") + nodeDomain);
                body = answer.body;
            } else {
                const QString status = QString::number(answer.status);
                debugLog(QStringLiteral("⚠️ Config request failed with status: ") + status);
                failConfiguration(
                    {QStringLiteral("Config Error"), QStringLiteral("Status: ") + status, NoticeCause::NodeRefused, nodeDomain});
            }
        }
        if (!body) {
            debugLog(QStringLiteral("❌ All WireGuard config endpoints failed"));
            co_return std::nullopt;
        }

        // Has its own handler because an unreadable answer must lead on to the fallback, while the
        // outer handlers would end the call with nullopt.
        try {
            if (std::optional<QString> config = node_api::configurationFromAnswer(*body))
                co_return config;
            debugLog(QStringLiteral("❌ Response doesn't contain WireGuard configuration"));
        } catch (const std::exception &error) {
            debugLog(QStringLiteral("❌ Failed to parse WireGuard config response: ") +
                     redactSecrets(QString::fromStdString(error.what())));
        }

        debugLog(QStringLiteral("⚠️ Using fallback WireGuard configuration"));
        const QString fallback = generateStaticWireGuardConfig(nodeDomain);
        if (fallback.isEmpty())
            co_return std::nullopt; // refused; the reason is logged
        // No member is used from here on, so these awaits need no `gone()` check. If a write
        // throws, the handlers below take over and the caller gets nullopt.
        co_await documents.write(kConfigKey, fallback.toStdString());
        co_await documents.write(kConfigServerKey, nodeDomain.toStdString());
        co_return fallback;
    } catch (const StoreError &error) {
        debugLog(QStringLiteral("Error getting WireGuard config: ") + error.message());
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("Error getting WireGuard config: ") + QString::fromStdString(error.what()));
    }
    // Reached only through the two handlers, since each path inside the try block returns by
    // itself.
    co_return std::nullopt;
}

} // namespace lumivane
