#include "app/vpn/vpn_provider.h"

namespace lumivane {

VpnProvider::VpnProvider(QObject *parent) : QObject(parent)
{
    initializeVpn(); // starts its own initialisation at once; nobody waits for this first run
}

QCoro::Task<void> VpnProvider::initializeVpn()
{
    co_return;
}

} // namespace lumivane
