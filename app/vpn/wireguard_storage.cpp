/*
 * Waits until the document store is open, which WireguardNotifier relies on.
 */
#include "app/vpn/wireguard_storage.h"

#include "app/storage/preferences_store.h"

namespace lumivane {

QCoro::Task<void> initializeStorage()
{
    co_await DocumentStore::instance().open();
}

} // namespace lumivane
