// This device as a client on a node.
#include "app/provisioning/provisioning.h"

#include "app/core/debug_log.h"
#include "app/provisioning/node_api.h"
#include "app/storage/preferences_store.h"

#include <QUrl>

namespace lumivane {

// Success rests on the answer being readable as JSON, since the status is not consulted. A JSON
// error object therefore counts as true, and a plain text page as false.
QCoro::Task<bool> Provisioning::pleaseRegisterUserInVPS(QString nodeBaseUrl)
{
    const QString begins = QStringLiteral("🔵 Registering user in VPS server: ") + nodeBaseUrl;
    debugLog(begins);
    debugLog(begins);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        const std::optional<QString> name = store->getString(QStringLiteral("name"));
        const std::optional<QString> pass = store->getString(QStringLiteral("pass"));
        // Only absence is tested; a stored but empty value passes.
        if (!name || !pass) {
            debugLog(QStringLiteral("❌ Name or password is missing"));
            co_return false;
        }
        // The password only proves that a sign-in happened; the node never sees it.
        const QString clientId = QString(*name).replace(QLatin1Char(' '), QLatin1Char('-')) + QStringLiteral("_windows");
        // Spaces in the name have become hyphens by now: "Ann Lee" is registered as
        // "Ann-Lee_windows".
        debugLog(QStringLiteral("name1: ") + clientId);

        const Json request{{"name", clientId.toStdString()}};
        const HttpResponse answer =
            co_await httpRequest("POST", QUrl(nodeBaseUrl + QStringLiteral("/api/clients/generate")), node_api::headers(),
                                 QByteArray::fromStdString(request.dump()), kDefaultHttpTimeout, node_api::kAnswerMaxBytes);
        // Thrown so that a request without an answer shares the log line and the false result of
        // the handler below.
        if (!answer.answered)
            throw std::runtime_error(answer.error.toStdString());
        debugLog(QStringLiteral("Second response status: ") + node_api::bodyForLog(answer.body));
        // This throws when the body is not JSON, which makes it the last test before true is
        // returned.
        const Json decoded = node_api::parsedAnswer(answer.body);
        // The parsed answer is written out again for the log and needs its own redaction, because
        // bodyForLog covered only the raw text.
        debugLog(QStringLiteral("Second response body: ") + redactSecrets(QString::fromStdString(decoded.dump())));
        co_return true;
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("❌ Exception during registration on ") + nodeBaseUrl + QStringLiteral(": ") +
                 redactSecrets(QString::fromStdString(error.what())));
    }
    co_return false;
}

} // namespace lumivane
