/*
 * Lists the installed applications for the UI and lets each be left outside the VPN or started
 * there. Reloading fills the full list, the search text narrows it to a list of indices, and views
 * read rows through those indices. The choice itself lives in the user settings: a change is
 * written there, and the model announces it when the settings' signal comes back. Whether the
 * tunnel service can leave applications out arrives separately, by its own signal. Icons travel as
 * image URLs that the provider at the end turns back into pixmaps.
 */
#include "app/exclusions/excluded_apps.h"

#include "app/core/debug_log.h"
#include "app/core/owner_guard.h"
#include "app/shell/message_bar.h"
#include "app/shell/user_settings.h"
#include "app/vpn/tunnel_service.h"

#include <QDir>
#include <QIcon>
#include <QUrl>

using namespace std::chrono_literals;

namespace lumivane {

namespace {

// The parameters are taken by value because the coroutine is suspended while the service answers,
// and a reload meanwhile would clear the list they came from.
QCoro::Task<void> launch(QString name, QStringList command)
{
    const TunnelOutcome outcome = co_await TunnelService::instance()->launchOutside(command);
    if (outcome.ok) {
        debugLog(QStringLiteral("🔵 Started %1 outside the VPN").arg(name));
        co_return;
    }
    debugLog(QStringLiteral("❌ Could not start %1 outside the VPN: %2").arg(name, outcome.error));
    MessageBar::instance()->show(QStringLiteral("%1 could not be started outside the VPN: %2").arg(name, outcome.error),
                                 MessageBar::Tone::Error, 6s);
}

// The awaited result is dropped: the state reaches the model through the exclusionsAnswered signal
// connected in the constructor.
QCoro::Task<void> askState()
{
    co_await TunnelService::instance()->exclusions();
}

} // namespace

ExcludedApps *ExcludedApps::instance()
{
    static ExcludedApps *apps = new ExcludedApps(); // to the end of the process
    return apps;
}

ExcludedApps::ExcludedApps()
{
    connect(UserSettings::instance(), &UserSettings::excludedAppsChanged, this, [this] {
        emit chosenChanged();
        // An empty list has no last row to name. Only the excluded mark depends on the setting, so
        // views need not read the other roles again.
        if (!m_shown.isEmpty())
            emit dataChanged(index(0), index(int(m_shown.size()) - 1), {ExcludedRole});
    });
    connect(TunnelService::instance(), &TunnelService::exclusionsAnswered, this, &ExcludedApps::takeState);
}

int ExcludedApps::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

QVariant ExcludedApps::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_shown.size())
        return {};
    // Two steps: if the search lets through applications 2 and 5, m_shown is {2, 5} and row 1
    // reads m_apps.at(5).
    const DesktopApp &app = m_apps.at(m_shown.at(index.row()));
    switch (role) {
    case DesktopIdRole: return app.id;
    case Qt::DisplayRole:
    case NameRole: return app.name;
    case IconSourceRole:
        // Encoding keeps an absolute path in one piece within the URL: "/a/b.png" becomes
        // "%2Fa%2Fb.png", which requestPixmap decodes.
        return app.icon.isEmpty() ? QString() : QStringLiteral("image://appicon/") + QString::fromLatin1(QUrl::toPercentEncoding(app.icon));
    case ExcludedRole: return UserSettings::instance()->excludedApps().contains(app.id);
    default: return {};
    }
}

QHash<int, QByteArray> ExcludedApps::roleNames() const
{
    return {{DesktopIdRole, "desktopId"}, {NameRole, "name"}, {IconSourceRole, "iconSource"}, {ExcludedRole, "excluded"}};
}

void ExcludedApps::setSearchText(const QString &text)
{
    if (text == m_search)
        return;
    m_search = text;
    emit searchTextChanged();
    filter();
}

bool ExcludedApps::supported()
{
#ifdef Q_OS_LINUX
    return true;
#else
    return false;
#endif
}

int ExcludedApps::chosenCount() const
{
    return int(UserSettings::instance()->excludedApps().size());
}

QString ExcludedApps::homeLine() const
{
    const int n = chosenCount();
    // A choice stored in the settings can exist where exclusion is unsupported; the line stays
    // empty there too.
    if (n == 0 || !supported())
        return {};
    return n == 1 ? QStringLiteral("1 app outside the VPN") : QStringLiteral("%1 apps outside the VPN").arg(n);
}

QString ExcludedApps::settingsSummary() const
{
    const int n = chosenCount();
    if (n == 0)
        return QStringLiteral("Choose applications whose traffic goes around the VPN.");
    return (n == 1 ? QStringLiteral("1 application goes") : QStringLiteral("%1 applications go").arg(n)) +
           QStringLiteral(" around the VPN.");
}

void ExcludedApps::reload()
{
    // The reset must enclose both lists, since the old indices in m_shown mean nothing once m_apps
    // is cleared.
    beginResetModel();
    m_apps.clear();
    for (const DesktopApp &app : installedApps(m_directories.isEmpty() ? applicationDirectories() : m_directories)) {
        if (app.id != QLatin1String("app.lumivane.Lumivane")) // this program itself
            m_apps.append(app);
    }
    m_shown = matching();
    endResetModel();
    emit countChanged();
    askState();
}

void ExcludedApps::filter()
{
    beginResetModel();
    m_shown = matching();
    endResetModel();
    emit countChanged();
}

QList<int> ExcludedApps::matching() const
{
    QList<int> shown;
    const QString search = m_search.trimmed();
    for (int i = 0; i < m_apps.size(); ++i) {
        const DesktopApp &app = m_apps.at(i);
        if (search.isEmpty() || app.name.contains(search, Qt::CaseInsensitive) || app.id.contains(search, Qt::CaseInsensitive))
            shown.append(i);
    }
    return shown;
}

void ExcludedApps::setExcluded(const QString &desktopId, bool excluded)
{
    QStringList chosen = UserSettings::instance()->excludedApps();
    // Already in the wanted state: nothing is written, and an ID is not appended twice.
    if (excluded == chosen.contains(desktopId))
        return;
    if (excluded)
        chosen.append(desktopId);
    else
        chosen.removeAll(desktopId);
    UserSettings::instance()->setExcludedApps(chosen);
}

void ExcludedApps::launchOutside(const QString &desktopId)
{
    // Searches the full list, so an application hidden by the search text still starts; an unknown
    // ID does nothing.
    for (const DesktopApp &app : std::as_const(m_apps)) {
        if (app.id == desktopId) {
            launch(app.name, app.command);
            return;
        }
    }
}

void ExcludedApps::takeState(const QVariantMap &state)
{
    // An answer without this key leaves the last known state as it was.
    if (!state.contains(QStringLiteral("available")))
        return;
    const bool available = state.value(QStringLiteral("available")).toBool();
    const QString reason = state.value(QStringLiteral("reason")).toString();
    if (available == m_available && reason == m_reason)
        return;
    m_available = available;
    m_reason = reason;
    emit availabilityChanged();
}

QPixmap AppIconProvider::requestPixmap(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QString name = QUrl::fromPercentEncoding(id.toLatin1());
    const QSize wanted = requestedSize.isValid() ? requestedSize : QSize(48, 48);
    QIcon icon;
    if (QDir::isAbsolutePath(name))
        icon = QIcon(name);
    else
        icon = QIcon::fromTheme(name);
    QPixmap pixmap = icon.isNull() ? QPixmap() : icon.pixmap(wanted);
    // Reports the size actually produced, which may be smaller than the one wanted, or empty when
    // there is no icon.
    if (size)
        *size = pixmap.size();
    return pixmap;
}

} // namespace lumivane
