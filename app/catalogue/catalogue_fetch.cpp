// The catalogue from the backend, with the cache as the fallback when the fetch fails.
#include "app/catalogue/catalogue.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/owner_guard.h"
#include "app/core/settings.h"
#include "app/storage/preferences_store.h"

namespace lumivane {
namespace {

// The function-local static is shared by reference between the setter below and the fetch.
std::optional<std::chrono::milliseconds> &timeoutOverride()
{
    static std::optional<std::chrono::milliseconds> value;
    return value;
}

QString bodyText(const QByteArray &body)
{
    return redactSecrets(QString::fromUtf8(body));
}

// An empty list is still an answer: the optional holds a value, so the caller would replace the
// catalogue with it.
std::optional<QList<Server>> answerServers(const QByteArray &body)
{
    try {
        return serversFromAnswerText(std::string_view(body.constData(), size_t(body.size())));
    } catch (const CatalogueFormatError &) {
        return std::nullopt; // the body itself is logged
    }
}

} // namespace

void setServerCatalogueTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout)
{
    timeoutOverride() = timeout;
}

// Only a 200 answer that decodes sets the catalogue directly. The other outcomes fall through to
// the cache at the end, with `written` still empty.
QCoro::Task<void> Catalogue::pleaseGetServers()
{
    const OwnerGuard owner(this);
    emit announced();

    // A fresh catalogue that could not be cached stays in memory instead of the older cache.
    bool keepFetched = false;
    std::optional<CacheWrite> written;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        const std::optional<QString> token = store->getString(QStringLiteral("token"));
        // The fallback token stands in only when none is stored; a stored token that is empty is
        // sent as it is.
        const QByteArray bearer = QByteArrayLiteral("Bearer ") + (token ? *token : settings().fallbackApiToken).toUtf8();
        const QByteArray json = QByteArrayLiteral("application/json");
        const HttpHeaders headers{{"Content-Type", json}, {"Accept", json}, {"Authorization", bearer}};
        const QUrl url(settings().backendBaseUrl + QStringLiteral("/api/servers?platform=windows"));
        // Read anew for each request, so a changed override applies from the next fetch on.
        const auto timeout = timeoutOverride().value_or(kServerCatalogueTimeout);

        const HttpResponse response = co_await httpRequest("GET", url, headers, QByteArray(), timeout, kServerCatalogueMaxBytes);
        if (owner.gone())
            co_return;
        if (!response.answered) {
            debugLog(QStringLiteral("Failed to load servers from network: ") + response.error);
        } else {
            debugLog(QStringLiteral("Response: ") + bodyText(response.body));
            if (response.status != 200) {
                debugLog(QStringLiteral("Failed to load servers from network: ") + bodyText(response.body));
            } else if (std::optional<QList<Server>> servers = answerServers(response.body)) {
                // The catalogue must be in place first: the selection loaded next is read against
                // it, and writeCache() writes its text from m_servers.
                setCatalogue(std::move(*servers));
                co_await loadSelectedServer();
                if (owner.gone())
                    co_return;
                written = co_await writeCache();
                // Example: the fetch brings a new list but the write fails; `written` is empty,
                // keepFetched becomes true and the restore below is skipped. After a successful
                // write the restore runs with that write at hand.
                keepFetched = !written;
                if (owner.gone())
                    co_return;
            } else {
                debugLog(QStringLiteral("Invalid data format: ") + bodyText(response.body));
            }
        }
    } catch (const std::exception &e) {
        // The store could not be opened: no token, so no request.
        debugLog(QStringLiteral("Failed to load servers from network: ") + QString::fromUtf8(e.what()));
    }

    // The pointer leads into this coroutine's own frame, which lives on while the restore is
    // awaited.
    if (!keepFetched)
        co_await restoreFromCache(written ? &*written : nullptr);
    // The restore suspends too, so the object is checked once more before it emits.
    if (!owner.gone())
        emit announced();
}

} // namespace lumivane
