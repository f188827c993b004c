/*
 * Presents a list of locations to Qt views as flat rows. `reset` swaps in the list together with
 * its index mapping, and views then pull each cell through `data`, which answers the two derived
 * roles with the same methods that can be called directly by row. A row outside the list yields an
 * empty value or -1.
 */
#include "app/model/server_list_model.h"

namespace lumivane {

void ServerListModel::reset(const QList<Server> &servers, const QList<qsizetype> &catalogueIndices)
{
    // Taken before the list is replaced, so that a reset to the same length sends no
    // `countChanged`.
    const qsizetype before = m_servers.size();
    beginResetModel();
    m_servers = servers;
    m_catalogueIndices = catalogueIndices;
    endResetModel();
    if (before != m_servers.size())
        emit countChanged();
}

int ServerListModel::rowCount(const QModelIndex &parent) const
{
    // The rows have no children; only the invisible root has any.
    return parent.isValid() ? 0 : int(m_servers.size());
}

QVariant ServerListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_servers.size())
        return {};
    const Server &server = m_servers.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return server.name();
    case ImageRole:
        return server.image();
    case SubServerNamesRole:
        return subServerNames(index.row());
    case CatalogueIndexRole:
        return catalogueIndex(index.row());
    default:
        return {};
    }
}

QHash<int, QByteArray> ServerListModel::roleNames() const
{
    return {
        {NameRole, "name"}, {ImageRole, "image"}, {SubServerNamesRole, "subServerNames"}, {CatalogueIndexRole, "catalogueIndex"}};
}

int ServerListModel::catalogueIndex(int row) const
{
    if (row < 0 || row >= m_servers.size())
        return -1;
    // With indices {4, 9}, row 1 gives 9; with none it gives 1. A list that isn't empty needs one
    // entry per location.
    return int(m_catalogueIndices.isEmpty() ? row : m_catalogueIndices.at(row));
}

QStringList ServerListModel::subServerNames(int row) const
{
    QStringList names;
    if (row < 0 || row >= m_servers.size())
        return names;
    for (const SubServer &sub : m_servers.at(row).subServers())
        names << sub.name();
    return names;
}

} // namespace lumivane
