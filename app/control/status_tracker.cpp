/*
 * Joins the main provider's state with the guard setting, the connection failure and the DNS text
 * into one JSON snapshot. Changes of these sources end in the changed signal; a status change
 * first goes through takeStatus, which keeps the start time and the reconnecting flag. Speed
 * changes raise no signal here. Nothing is tracked before the first instance() call.
 */
#include "app/control/status_tracker.h"

#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/notices.h"
#include "app/shell/user_settings.h"
#include "app/vpn/dns_status.h"

namespace lumivane {
namespace {

// A default-constructed JSON value is null, so an empty text is reported as null and not as "".
nlohmann::ordered_json textOrNull(const QString &text)
{
    return text.isEmpty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text.toStdString());
}

} // namespace

StatusTracker *StatusTracker::instance()
{
    static StatusTracker *tracker = new StatusTracker(); // to the end of the process, as the holders
    return tracker;
}

StatusTracker::StatusTracker()
{
    AppScope &scope = AppScope::instance();
    // A provider that already exists is taken up directly; the signal covers one created later.
    if (scope.hasMainProvider())
        follow(scope.mainProvider());
    connect(&scope, &AppScope::mainProviderCreated, this, &StatusTracker::follow);
    connect(UserSettings::instance(), &UserSettings::guardChanged, this, &StatusTracker::changed);
    connect(Notices::instance(), &Notices::connectionFailureChanged, this, &StatusTracker::changed);
    connect(DnsStatus::instance(), &DnsStatus::textChanged, this, &StatusTracker::changed);
}

void StatusTracker::follow(MainProvider *provider)
{
    // Following the same provider twice would double its connections, and each status change would
    // then be handled twice.
    if (!provider || m_provider == provider)
        return;
    m_provider = provider;
    // The signal tells of later changes only, so the present state is read here. A tunnel that is
    // already up counts from this moment.
    takeStatus(provider->connectionStatus(), provider->isConnecting(), QDateTime::currentDateTimeUtc());
    connect(provider, &MainProvider::connectionStatusChanged, this, [this] {
        if (m_provider)
            takeStatus(m_provider->connectionStatus(), m_provider->isConnecting(), QDateTime::currentDateTimeUtc());
        // Where names go changes with the tunnel: the service is asked again.
        DnsStatus::instance()->refresh();
    });
    DnsStatus::instance()->refresh();
    connect(provider, &MainProvider::selectionChanged, this, &StatusTracker::changed);
    connect(provider, &MainProvider::publicIpChanged, this, &StatusTracker::changed);
}

// Connected at 10:00:00, Connecting at 10:05:00 without the user, Connected at 10:05:10: the start
// stays 10:00:00, and reconnecting is true only for those ten seconds. With userConnecting true,
// the second step clears the start and the count begins again at 10:05:10.
void StatusTracker::takeStatus(const QString &status, bool userConnecting, const QDateTime &now)
{
    if (status == QLatin1String("Connected")) {
        if (!m_connectedSince)
            m_connectedSince = now;
        m_reconnecting = false;
    } else if (status == QLatin1String("Connecting") && m_connectedSince && !userConnecting) {
        // Up before, and nobody asked for a new connection: the tunnel service is bringing it back,
        // and the time connected keeps counting.
        m_reconnecting = true;
    } else {
        m_connectedSince.reset();
        m_reconnecting = false;
    }
    // Emitted even when nothing differs, so a listener that wants real changes has to compare.
    emit changed();
}

nlohmann::ordered_json StatusTracker::snapshot() const
{
    // Without a provider the snapshot still has every member: "Disconnected", null texts and "0"
    // speeds.
    const MainProvider *main = m_provider;
    const QString status = main ? main->connectionStatus() : QStringLiteral("Disconnected");
    nlohmann::ordered_json out{{"version", kControlJsonVersion}, {"status", status.toStdString()}};
    out["location"] = textOrNull(main ? main->selectedServerName() : QString());
    out["subServer"] = textOrNull(main ? main->selectedSubServerName() : QString());
    out["publicIp"] = textOrNull(main ? main->publicIp() : QString());
    // Computed at each call and still counting while reconnecting. Both times are UTC, so a change
    // of time zone does not shift the result.
    out["connectedSeconds"] = m_connectedSince ? nlohmann::ordered_json(m_connectedSince->secsTo(QDateTime::currentDateTimeUtc()))
                                               : nlohmann::ordered_json();
    out["download"] = (main ? main->downloadSpeed() : QStringLiteral("0")).toStdString();
    out["upload"] = (main ? main->uploadSpeed() : QStringLiteral("0")).toStdString();
    out["reconnecting"] = m_reconnecting;
    out["guard"] = UserSettings::instance()->killSwitch();
    out["failure"] = textOrNull(Notices::instance()->connectionFailure());
    out["dns"] = textOrNull(DnsStatus::instance()->text());
    return out;
}

nlohmann::ordered_json StatusTracker::watchedPart(const nlohmann::ordered_json &snapshot)
{
    nlohmann::ordered_json part = snapshot;
    // Erasing an absent key does nothing, but the snapshot has to be a JSON object: erasing by key
    // throws on other types.
    for (const char *key : {"connectedSeconds", "download", "upload"})
        part.erase(key);
    return part;
}

} // namespace lumivane
