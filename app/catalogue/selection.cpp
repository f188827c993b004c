// The selected location and sub-server, kept as decimal texts in the preferences store.
#include "app/catalogue/catalogue.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/storage/preferences_store.h"
#include "app/storage/value_formats.h"

namespace lumivane {
namespace {

const QString kServerKey = QStringLiteral("selectedServerIndex");
const QString kSubServerKey = QStringLiteral("selectedSubServerIndex");

} // namespace

// Takes the indices without a range check; the getters and getRandomServerDomain() check them when
// they read.
void Catalogue::setSelection(int serverIndex, int subServerIndex)
{
    if (serverIndex == m_selectedServerIndex && subServerIndex == m_selectedSubServerIndex)
        return;
    // Both indices are set before the signal, so a slot does not see the new location paired with
    // the old sub-server.
    m_selectedServerIndex = serverIndex;
    m_selectedSubServerIndex = subServerIndex;
    emit selectionChanged();
}

QCoro::Task<void> Catalogue::loadSelectedServer()
{
    const OwnerGuard owner(this);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        if (owner.gone())
            co_return;
        const std::optional<QString> server = store->getString(kServerKey);
        const std::optional<QString> subServer = store->getString(kSubServerKey);
        // The pair is taken whole or not at all. If either key is missing, the current selection
        // stays and nothing is logged.
        if (server && subServer) {
            // One unreadable text discards both: "2" with "x" leaves the selection unchanged and
            // logs the two texts.
            const std::optional<int> serverIndex = indexFromText(*server);
            const std::optional<int> subServerIndex = indexFromText(*subServer);
            if (serverIndex && subServerIndex)
                setSelection(*serverIndex, *subServerIndex);
            else
                debugLog(QStringLiteral("⚠️ Ignoring the saved selection \"%1\", \"%2\": not decimal indices")
                             .arg(*server, *subServer));
        }
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("⚠️ Could not read the saved selection: ") + QString::fromUtf8(e.what()));
    }
    if (!owner.gone())
        emit announced();
}

QCoro::Task<void> Catalogue::storeSelection(int serverIndex, int subServerIndex)
{
    // Comes before the first co_await, so the selection already holds when the caller gets its
    // task back, however long the store takes. No member is used after that point, which is why
    // this coroutine keeps no OwnerGuard.
    setSelection(serverIndex, subServerIndex);
    try {
        PreferencesStore *store = co_await PreferencesStore::instance();
        co_await store->setString(kServerKey, indexToText(serverIndex));
        co_await store->setString(kSubServerKey, indexToText(subServerIndex));
    } catch (const std::exception &error) {
        // The choice still holds for this run; only a restart forgets it.
        debugLog(QStringLiteral("⚠️ Selected server not stored: ") + redactSecrets(QString::fromStdString(error.what())));
    }
}

} // namespace lumivane
