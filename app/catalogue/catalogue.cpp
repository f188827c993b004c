/*
 * Replaces the catalogue as a whole and turns the two selected indices into texts for display. The
 * indices count in the full list, not in the shown one, so a search does not change which location
 * they name. Replacing the list leaves the indices as they are, which is why each getter checks
 * them against the current list.
 */
#include "app/catalogue/catalogue.h"

namespace lumivane {

Catalogue::Catalogue(QObject *parent) : QObject(parent), m_serverList(new ServerListModel(this)) {}

void Catalogue::setCatalogue(QList<Server> servers)
{
    m_servers.servers = std::move(servers);
    m_shownServers = m_servers.servers; // the same list, shared
    m_serverList->reset(m_shownServers, {});
    emit serversChanged();
    emit selectionChanged(); // the same indices may now name another location
}

QString Catalogue::selectedServerName() const
{
    const QList<Server> &all = m_servers.servers;
    return m_selectedServerIndex >= 0 && m_selectedServerIndex < all.size() ? all[m_selectedServerIndex].name() : QString();
}

QString Catalogue::selectedServerImage() const
{
    const QList<Server> &all = m_servers.servers;
    return m_selectedServerIndex >= 0 && m_selectedServerIndex < all.size() ? all[m_selectedServerIndex].image() : QString();
}

QString Catalogue::selectedSubServerName() const
{
    const QList<Server> &all = m_servers.servers;
    // The sub-server index has meaning only inside its location, so the location is settled first.
    if (m_selectedServerIndex < 0 || m_selectedServerIndex >= all.size())
        return {};
    const QList<SubServer> &subs = all[m_selectedServerIndex].subServers();
    return m_selectedSubServerIndex >= 0 && m_selectedSubServerIndex < subs.size() ? subs[m_selectedSubServerIndex].name()
                                                                                   : QString();
}

} // namespace lumivane
