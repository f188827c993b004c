#pragma once

#include "app/model/server.h"

#include <QAbstractListModel>

namespace lumivane {

// The shown list of locations for the server list screen. It holds the list itself (shared, not
// copied) and, for each row, the location's position in the whole catalogue, which is what a
// choice stores. Rows are read on demand, so replacing the list costs one reset.
class ServerListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        ImageRole,
        SubServerNamesRole,
        CatalogueIndexRole,
    };

    using QAbstractListModel::QAbstractListModel;

    // `catalogueIndices` empty means the list is the whole catalogue (row = position).
    void reset(const QList<Server> &servers, const QList<qsizetype> &catalogueIndices);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Position in the whole catalogue of the location shown at `row`, or -1.
    Q_INVOKABLE int catalogueIndex(int row) const;
    // Names of the sub-servers of the location shown at `row`, in order.
    Q_INVOKABLE QStringList subServerNames(int row) const;

signals:
    void countChanged();

private:
    QList<Server> m_servers;
    QList<qsizetype> m_catalogueIndices;
};

} // namespace lumivane
