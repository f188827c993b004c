#pragma once

#include "app/model/server.h"
#include "app/model/server_list_model.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <optional>
#include <string>

namespace lumivane {

// How long the backend may stay silent before the catalogue request counts as unanswered.
inline constexpr std::chrono::milliseconds kServerCatalogueTimeout{15000};
// A catalogue answer larger than this is refused unread: decoding it would hold the UI thread.
// Ten thousand locations of four sub-servers each come to about 9.5 MB.
inline constexpr qint64 kServerCatalogueMaxBytes = 16 * 1024 * 1024;

// Tests shorten the time limit; nullopt restores kServerCatalogueTimeout.
void setServerCatalogueTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);

// The server catalogue: the locations from the backend (cached in the preferences store), the
// list the server screen shows, the selected location and sub-server, and the node they resolve to.
class Catalogue : public QObject
{
    Q_OBJECT
    Q_PROPERTY(lumivane::ServerListModel *serverList READ serverList CONSTANT)
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY serversChanged)
    Q_PROPERTY(int selectedServerIndex READ selectedServerIndex NOTIFY selectionChanged)
    Q_PROPERTY(int selectedSubServerIndex READ selectedSubServerIndex NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedServerName READ selectedServerName NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedServerImage READ selectedServerImage NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedSubServerName READ selectedSubServerName NOTIFY selectionChanged)

public:
    explicit Catalogue(QObject *parent = nullptr);

    const ServerModel &servers() const { return m_servers; }
    const QList<Server> &shownServers() const { return m_shownServers; }
    ServerListModel *serverList() const { return m_serverList; }
    bool hasServers() const { return !m_servers.servers.isEmpty(); }
    int selectedServerIndex() const { return m_selectedServerIndex; }
    int selectedSubServerIndex() const { return m_selectedSubServerIndex; }
    // The selected location and sub-server for the home screen; empty when the indices do not fit.
    QString selectedServerName() const;
    QString selectedServerImage() const;
    QString selectedSubServerName() const;

    // Loads the catalogue from the backend, caches it and restores it from the cache; restores
    // the stored selection after a successful fetch. Never fails; problems are logged.
    QCoro::Task<void> pleaseGetServers();
    // Takes the stored selected indices when both are stored.
    QCoro::Task<void> loadSelectedServer();
    // Selects these indices at once and stores them; a store that fails is logged and the
    // selection still holds for this run.
    QCoro::Task<void> storeSelection(int serverIndex, int subServerIndex);
    // Narrows the shown list to the locations whose name contains `text` (any case); an empty
    // text shows the whole catalogue. Announces nothing; `serverList` resets.
    void pleaseSearchServer(const QString &text);
    // The domain of the selected sub-server's node, or the `fallbackNodeDomain` setting when the
    // selection gives no usable node.
    QString getRandomServerDomain();

signals:
    // The locations were replaced.
    void serversChanged();
    // The selected indices, or what they point at, changed.
    void selectionChanged();
    // The holder announces a change (MainProvider::changed), whether or not a value changed.
    void announced();

private:
    // Makes `servers` the catalogue and the shown list that same list.
    void setCatalogue(QList<Server> servers);
    void setSelection(int serverIndex, int subServerIndex);
    // The cache in the preferences store (catalogue_cache.cpp).
    // What one write put there: the text and the records it was written from.
    struct CacheWrite
    {
        std::string text;
        QList<Server> servers;
    };
    // Nothing when the write failed.
    QCoro::Task<std::optional<CacheWrite>> writeCache();
    // `written`: this run's write, if it made one; a cache still holding exactly that text is
    // known to decode to its records.
    QCoro::Task<void> restoreFromCache(const CacheWrite *written);

    ServerModel m_servers;
    QList<Server> m_shownServers;
    ServerListModel *m_serverList;
    int m_selectedServerIndex = 0;
    int m_selectedSubServerIndex = 0;
};

} // namespace lumivane
