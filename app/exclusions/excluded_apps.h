#pragma once

#include "app/exclusions/desktop_apps.h"

#include <QAbstractListModel>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace lumivane {

// The list behind "Apps outside the VPN": the installed applications, searchable by name or
// desktop ID, each marked when the user left it outside the tunnel (kept in the user's settings,
// UserSettings::excludedApps, which the tunnel service follows). It also says whether this machine
// can leave applications out at all, and what the home screen's line reads.
class ExcludedApps : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int chosenCount READ chosenCount NOTIFY chosenChanged)
    Q_PROPERTY(QString homeLine READ homeLine NOTIFY chosenChanged)
    Q_PROPERTY(QString settingsSummary READ settingsSummary NOTIFY chosenChanged)
    Q_PROPERTY(bool supported READ supported CONSTANT)
    Q_PROPERTY(bool available READ available NOTIFY availabilityChanged)
    Q_PROPERTY(QString unavailableReason READ unavailableReason NOTIFY availabilityChanged)

public:
    enum Role { DesktopIdRole = Qt::UserRole + 1, NameRole, IconSourceRole, ExcludedRole };

    static ExcludedApps *instance();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString searchText() const { return m_search; }
    void setSearchText(const QString &text);
    int count() const { return int(m_shown.size()); }
    int chosenCount() const;
    // "3 apps outside the VPN"; empty when none are.
    QString homeLine() const;
    QString settingsSummary() const;
    // Only the Linux tunnel service leaves applications out; elsewhere the screens do not offer it.
    static bool supported();
    bool available() const { return m_available; }
    QString unavailableReason() const { return m_reason; }

    // Reads the installed applications again (the screen does as it opens) and asks the tunnel
    // service whether it can leave applications out.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void setExcluded(const QString &desktopId, bool excluded);
    // Starts the application outside the tunnel, whether it is chosen or not.
    Q_INVOKABLE void launchOutside(const QString &desktopId);

    // Tests: where the desktop entries are read from (the XDG folders when empty).
    void setDirectoriesForTesting(const QStringList &directories) { m_directories = directories; }

signals:
    void searchTextChanged();
    void countChanged();
    void chosenChanged();
    void availabilityChanged();

private:
    ExcludedApps();
    void filter();
    QList<int> matching() const;
    void takeState(const QVariantMap &state);

    QList<DesktopApp> m_apps;
    QList<int> m_shown; // indices into m_apps that the search lets through
    QString m_search;
    QStringList m_directories;
    bool m_available = true;
    QString m_reason;
};

// image://appicon/<Icon= value>: a theme icon by name, or the file an absolute value names.
class AppIconProvider : public QQuickImageProvider
{
public:
    AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
    QPixmap requestPixmap(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace lumivane
