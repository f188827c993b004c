// Search in the catalogue by location name.
#include "app/catalogue/catalogue.h"

namespace lumivane {

void Catalogue::pleaseSearchServer(const QString &text)
{
    if (text.isEmpty()) {
        m_shownServers = m_servers.servers;
        m_serverList->reset(m_shownServers, {});
        return;
    }
    // Lowered once here to be compared with the lower-case names.
    const QString needle = text.toLower();
    const QList<Server> &all = m_servers.servers;
    QList<Server> found;
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i].lowerCaseName().contains(needle)) {
            found.append(all[i]);
            // Runs parallel to `found`: with matches at 1 and 4, row 0 belongs to catalogue index
            // 1 and row 1 to index 4.
            positions.append(i);
        }
    }
    m_shownServers = std::move(found);
    m_serverList->reset(m_shownServers, positions);
}

} // namespace lumivane
