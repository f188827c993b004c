// MainProvider's catalogue side: fetch with cache fallback, the stored selection, search and the
// resolution of the selection to a node.
#include "app/provider/main_provider_catalogue.h"
#include "app/provider/main_provider.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/settings.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"

namespace lumivane {
namespace {

// Holds the one time limit override that setServerCatalogueTimeoutForTesting writes and
// pleaseGetServers reads. It is returned by reference so that both work on the same static, which
// starts as nullopt, meaning that kServerCatalogueTimeout applies.
std::optional<std::chrono::milliseconds> &timeoutOverride()
{
    static std::optional<std::chrono::milliseconds> value;
    return value;
}

// pleaseGetServers writes the cache and reads it back under this same key, so a changed name
// orphans the catalogue already stored on a device.
const QString kServersKey = QStringLiteral("servers");

// The backend's answer is redacted before it reaches the log, so log bodies through this function
// rather than directly.
QString bodyText(const QByteArray &body)
{
    return redactSecrets(QString::fromUtf8(body));
}

// Turns a format exception into nullopt, so that pleaseGetServers can treat a malformed answer as
// an ordinary branch and go on to the cache. The view borrows the bytes of `body` with an explicit
// length, without a copy.
std::optional<QList<Server>> answerServers(const QByteArray &body)
{
    try {
        return serversFromAnswerText(std::string_view(body.constData(), size_t(body.size())));
    } catch (const CatalogueFormatError &) {
        return std::nullopt; // the body itself is logged
    }
}

} // namespace

// The override is read once for each catalogue request, so a change here affects the next request
// and not one already waiting.
void setServerCatalogueTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout)
{
    timeoutOverride() = timeout;
}

// Replaces the full list and the shown list together, which also drops the result of a running
// search. The selected indices are left as they are and may lie outside the new list, so readers
// check them. Nothing is announced here: the caller emits `changed()`.
void MainProvider::setCatalogue(QList<Server> servers)
{
    m_servers.servers = std::move(servers);
    m_shownServers = m_servers.servers; // the same list, shared
    m_serverList->reset(m_shownServers, {});
}

// Works in two stages: a request whose usable answer is shown and cached, then a read of the
// cache. The second stage also runs after a failed request, which is how the last stored catalogue
// appears without a network. With neither an answer nor a cache, the list in memory stays as it
// was.
QCoro::Task<void> MainProvider::pleaseGetServers()
{
    // The object may be destroyed while the coroutine is suspended, so `self` is tested after a
    // wait before any member is touched again.
    QPointer<MainProvider> self(this);
    emit changed();

    // A fresh catalogue that could not be cached stays in memory instead of the older cache.
    bool keepFetched = false;
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        const std::optional<QString> token = store->getString(QStringLiteral("token"));
        const QByteArray bearer = QByteArrayLiteral("Bearer ") + (token ? *token : settings().fallbackApiToken).toUtf8();
        const QByteArray json = QByteArrayLiteral("application/json");
        const HttpHeaders headers{{"Content-Type", json}, {"Accept", json}, {"Authorization", bearer}};
        const QUrl url(settings().backendBaseUrl + QStringLiteral("/api/servers?platform=windows"));
        const auto timeout = timeoutOverride().value_or(kServerCatalogueTimeout);

        const HttpResponse response = co_await httpRequest("GET", url, headers, QByteArray(), timeout, kServerCatalogueMaxBytes);
        if (!self)
            co_return;
        if (!response.answered) {
            debugLog(QStringLiteral("Failed to load servers from network: ") + response.error);
        } else {
            debugLog(QStringLiteral("Response: ") + bodyText(response.body));
            // Any status but 200 leaves the list alone, and the cache stage below decides what is
            // shown.
            if (response.status != 200) {
                debugLog(QStringLiteral("Failed to load servers from network: ") + bodyText(response.body));
            } else if (std::optional<QList<Server>> servers = answerServers(response.body)) {
                setCatalogue(std::move(*servers));
                co_await loadSelectedServer();
                if (!self)
                    co_return;
                // The text is built from the member after the wait above, hence the check of
                // `self` just before it.
                const QString cache = QString::fromStdString(serversToJsonText(m_servers.servers));
                // A failed save is caught here, apart from the outer handler, because the fetched
                // list is good and only its copy on disk is missing.
                try {
                    store = co_await PreferencesStore::instance();
                    co_await store->setString(kServersKey, cache);
                } catch (const StoreError &e) {
                    keepFetched = true;
                    debugLog(QStringLiteral("Error saving servers: ") + e.message());
                }
                if (!self)
                    co_return;
            } else {
                debugLog(QStringLiteral("Invalid data format: ") + bodyText(response.body));
            }
        }
    } catch (const std::exception &e) {
        // The store could not be opened: no token, so no request.
        debugLog(QStringLiteral("Failed to load servers from network: ") + QString::fromUtf8(e.what()));
    }

    // After a successful save this reads back the text just written.
    if (!keepFetched) {
        try {
            PreferencesStore *store = co_await PreferencesStore::instance();
            if (!self)
                co_return;
            if (const std::optional<QString> cached = store->getString(kServersKey)) {
                try {
                    // A cache that cannot be decoded empties the catalogue, while a missing one
                    // changes nothing.
                    setCatalogue(serversFromJsonText(cached->toStdString()));
                } catch (const CatalogueFormatError &e) {
                    debugLog(QStringLiteral("Error decoding saved servers: ") + e.message());
                    setCatalogue({});
                }
            } else if (store->keys().contains(kServersKey)) {
                debugLog(QStringLiteral("Error decoding saved servers: the stored value is not a text"));
                setCatalogue({});
            }
        } catch (const std::exception &e) {
            debugLog(QStringLiteral("Error decoding saved servers: ") + QString::fromUtf8(e.what()));
        }
    }
    if (self)
        emit changed();
}

// Restores the selection only when both indices are stored and both parse; otherwise the present
// pair stays, so a half-read pair is never mixed with it. The range is not checked: a saved "5" is
// accepted with three locations loaded, and the readers of the selection handle it.
QCoro::Task<void> MainProvider::loadSelectedServer()
{
    QPointer<MainProvider> self(this);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        if (!self)
            co_return;
        const std::optional<QString> server = store->getString(QStringLiteral("selectedServerIndex"));
        const std::optional<QString> subServer = store->getString(QStringLiteral("selectedSubServerIndex"));
        if (server && subServer) {
            const std::optional<int> serverIndex = indexFromText(*server);
            const std::optional<int> subServerIndex = indexFromText(*subServer);
            if (serverIndex && subServerIndex) {
                m_selectedServerIndex = *serverIndex;
                m_selectedSubServerIndex = *subServerIndex;
            } else {
                debugLog(QStringLiteral("⚠️ Ignoring the saved selection \"%1\", \"%2\": not decimal indices").arg(*server, *subServer));
            }
        }
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("⚠️ Could not read the saved selection: ") + QString::fromUtf8(e.what()));
    }
    if (self)
        emit changed();
}

// Filters the full catalogue, not the previous result, so deleting a letter brings rows back. The
// comparison ignores case because both sides are lower case.
void MainProvider::pleaseSearchServer(const QString &text)
{
    if (text.isEmpty()) {
        m_shownServers = m_servers.servers;
        m_serverList->reset(m_shownServers, {});
        return;
    }
    const QString needle = text.toLower();
    const QList<Server> &all = m_servers.servers;
    QList<Server> found;
    // Keeps each match's index in the full list, since the selection counts there and not in the
    // shown rows. If locations 0 and 3 match, the shown list has two rows and the positions are
    // {0, 3}, so row 1 stands for location 3.
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i].lowerCaseName().contains(needle)) {
            found.append(all[i]);
            positions.append(i);
        }
    }
    m_shownServers = std::move(found);
    m_serverList->reset(m_shownServers, positions);
}

// Resolves the current selection to its node's domain; nothing is drawn by chance. Each check that
// fails returns the fallback domain from the settings, and the log tells which one it was.
QString MainProvider::getRandomServerDomain()
{
    debugLog(QStringLiteral("🔵 Fetching random server domain..."));
    const QList<Server> &all = m_servers.servers;
    if (all.isEmpty()) {
        debugLog(QStringLiteral("❌ No servers available."));
        return settings().fallbackNodeDomain;
    }
    // With three locations, indices 0 to 2 pass while -1 and 3 take the fallback. The test must
    // come before the list is indexed below.
    if (m_selectedServerIndex < 0 || m_selectedServerIndex >= all.size()) {
        debugLog(QStringLiteral("❌ Selected server index out of bounds."));
        return settings().fallbackNodeDomain;
    }
    const Server &server = all[m_selectedServerIndex];
    if (server.subServers().isEmpty()) {
        debugLog(QStringLiteral("❌ No sub-servers available for ") + server.name());
        return settings().fallbackNodeDomain;
    }
    if (m_selectedSubServerIndex < 0 || m_selectedSubServerIndex >= server.subServers().size()) {
        debugLog(QStringLiteral("❌ Selected sub-server index out of bounds."));
        return settings().fallbackNodeDomain;
    }
    const SubServer &subServer = server.subServers()[m_selectedSubServerIndex];
    const VpsServer &node = subServer.vpsServer();
    // Name and address only decide whether the node counts as filled in; the value handed to the
    // caller is the domain.
    if (!node.name().isEmpty() && !node.ipAddress().isEmpty()) {
        debugLog(QStringLiteral("✅ Using direct VPS server: ") + node.name() + QStringLiteral(" (") + node.ipAddress() + QStringLiteral(")"));
        debugLog(QStringLiteral("🔵 Current IP set to: ") + node.ipAddress());
        return node.domain();
    }
    debugLog(QStringLiteral("❌ No matching VPS server found for ") + subServer.name());
    return settings().fallbackNodeDomain;
}

// Looks in the full list, so a search that hides the selected location does not change its name.
// An index out of range gives an empty string.
QString MainProvider::selectedServerName() const
{
    const QList<Server> &all = m_servers.servers;
    return m_selectedServerIndex >= 0 && m_selectedServerIndex < all.size() ? all[m_selectedServerIndex].name() : QString();
}

QString MainProvider::selectedServerImage() const
{
    const QList<Server> &all = m_servers.servers;
    return m_selectedServerIndex >= 0 && m_selectedServerIndex < all.size() ? all[m_selectedServerIndex].image() : QString();
}

// Both indices are checked in turn, because the second has a meaning only within the chosen
// location. Sub-server 4 of a location that has four gives an empty string.
QString MainProvider::selectedSubServerName() const
{
    const QList<Server> &all = m_servers.servers;
    if (m_selectedServerIndex < 0 || m_selectedServerIndex >= all.size())
        return {};
    const QList<SubServer> &subs = all[m_selectedServerIndex].subServers();
    return m_selectedSubServerIndex >= 0 && m_selectedSubServerIndex < subs.size() ? subs[m_selectedSubServerIndex].name() : QString();
}

} // namespace lumivane
