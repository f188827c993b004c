// The node behind the selection: the domain a connect goes to.
#include "app/catalogue/catalogue.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"

namespace lumivane {

// The result follows from the two selected indices and the catalogue alone. The checks go from the
// outside in, catalogue, location, sub-server, node, since each one makes the next lookup valid.
QString Catalogue::getRandomServerDomain()
{
    debugLog(QStringLiteral("🔵 Fetching random server domain..."));
    const QList<Server> &all = m_servers.servers;
    if (all.isEmpty()) {
        debugLog(QStringLiteral("❌ No servers available."));
        return settings().fallbackNodeDomain;
    }
    // The indices are stored apart from the catalogue and can outlast a longer one: with three
    // locations, a remembered index 3 ends here.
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
    // A node counts as usable when it has both a name and an IP address; the value handed back is
    // its domain, not that address.
    if (!node.name().isEmpty() && !node.ipAddress().isEmpty()) {
        debugLog(QStringLiteral("✅ Using direct VPS server: ") + node.name() + QStringLiteral(" (") + node.ipAddress() +
                 QStringLiteral(")"));
        debugLog(QStringLiteral("🔵 Current IP set to: ") + node.ipAddress());
        return node.domain();
    }
    debugLog(QStringLiteral("❌ No matching VPS server found for ") + subServer.name());
    return settings().fallbackNodeDomain;
}

} // namespace lumivane
