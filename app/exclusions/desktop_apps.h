#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The applications installed for the desktop, as their .desktop entries describe them.
namespace lumivane {

struct DesktopApp
{
    QString id;          // the desktop ID without ".desktop" ("org.gnome.Terminal")
    QString name;        // Name=, in the user's language where the entry has it
    QString icon;        // Icon=: a theme name or an absolute file
    QStringList command; // Exec= as a program and its arguments, field codes left out
};

// applications/ under $XDG_DATA_HOME (~/.local/share) and each of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share), the user's first.
QStringList applicationDirectories();

// The applications a menu would show: Type=Application, neither NoDisplay nor Hidden, with a
// name and a command. An ID found in more than one folder is the first folder's (a user's entry
// hides the system's, a Hidden one included). Sorted by name.
QList<DesktopApp> installedApps(const QStringList &directories = applicationDirectories());

// Exec= split as the desktop entry format quotes it, without field codes (%f, %U, …).
QStringList execArguments(const QString &exec);

} // namespace lumivane
