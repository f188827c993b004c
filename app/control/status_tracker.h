#pragma once

#include "app/provider/main_provider.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <optional>

namespace lumivane {



// The connection as the command line reports it: what the home screen shows, plus since when it
// is up and whether the tunnel service is bringing it back. Built from what the holders already
// know, so that reading it never waits on the network.
class StatusTracker : public QObject
{
    Q_OBJECT
public:
    // Follows the main holder from the moment a screen or a command makes it.
    static StatusTracker *instance();

    // The JSON form of "lumivane status" (docs/status.schema.json).
    nlohmann::ordered_json snapshot() const;
    // The members a watch reports a change of: not the speeds or the time, which change on their own.
    static nlohmann::ordered_json watchedPart(const nlohmann::ordered_json &snapshot);

    MainProvider *provider() const { return m_provider; }

    // Exposed for tests: the tracker's reading of one status change.
    void takeStatus(const QString &status, bool userConnecting, const QDateTime &now);
    bool reconnecting() const { return m_reconnecting; }
    std::optional<QDateTime> connectedSince() const { return m_connectedSince; }

signals:
    // Something a watch reports may have changed.
    void changed();

private:
    StatusTracker();
    void follow(MainProvider *provider);

    QPointer<MainProvider> m_provider;
    std::optional<QDateTime> m_connectedSince;
    bool m_reconnecting = false;
};

// The version of the command line's JSON forms; it grows only when a member changes meaning.
inline constexpr int kControlJsonVersion = 1;

} // namespace lumivane
