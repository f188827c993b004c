#include "app/provider/main_provider.h"

#include "app/core/debug_log.h"
#include "app/vpn/vpn_provider.h"

namespace lumivane {

MainProvider::MainProvider(QObject *parent) : QObject(parent), m_vpnProvider(new VpnProvider(this)) {}

MainProvider::~MainProvider() = default;

void MainProvider::showCustomSnackBar(const QString &title, const QString &message)
{
    debugLog(QStringLiteral("[Snackbar disabled] ") + title + QStringLiteral(": ") + message);
}

} // namespace lumivane
