// The catalogue's cache: its written form under "servers" in the preferences store.
#include "app/catalogue/catalogue.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/storage/preferences_store.h"

namespace lumivane {
namespace {

const QString kServersKey = QStringLiteral("servers");

} // namespace

QCoro::Task<bool> Catalogue::writeCache()
{
    std::string cache = serversToJsonText(m_servers.servers);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        // The writer makes well-formed JSON from the records: nothing to check again.
        co_await store->setJsonText(kServersKey, std::move(cache), StoreFile::JsonTextCheck::alreadyValid);
    } catch (const StoreError &e) {
        debugLog(QStringLiteral("Error saving servers: ") + e.message());
        co_return false;
    }
    co_return true;
}

// A cache that cannot be decoded empties the catalogue; no cache at all leaves it as it is.
QCoro::Task<void> Catalogue::restoreFromCache()
{
    const OwnerGuard owner(this);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        if (owner.gone())
            co_return;
        if (const std::optional<std::string> cached = store->getJsonText(kServersKey)) {
            try {
                setCatalogue(serversFromJsonText(*cached));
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

} // namespace lumivane
