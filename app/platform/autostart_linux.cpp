/*
 * Keeps one desktop entry file in step with the wanted setting. apply() reads the current file
 * first and goes on only when it is absent or carries the mark on a line of its own. It then
 * removes the file, or compares it with the text from entryFor() and writes only when they differ.
 */
#include "app/platform/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace lumivane::autostart {
namespace {

// Marks the entries this client wrote, so that it never touches one the user made.
constexpr auto kOwnMark = "X-Lumivane-Managed=true";

// An Exec argument as the desktop entry format wants it: quoted, with the reserved characters
// escaped inside the quotes, then as a string value (backslashes doubled); '%' doubled for the
// field codes.
QString execArgument(const QString &program)
{
    // The order of the passes matters: the escapes for the quotes come first and the doubling of
    // backslashes second, so a dollar sign ends up behind two backslashes. The path /opt/a$b
    // becomes "/opt/a\\$b".
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return quoted;
}

bool ours(const QByteArray &content)
{
    return content.split('\n').contains(QByteArray(kOwnMark));
}

} // namespace

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/app.lumivane.Lumivane.desktop");
}

QByteArray entryFor(const QString &program)
{
    const bool plainName = !program.contains(u'/') && !program.contains(u' ');
    const QString exec = plainName ? program : execArgument(program);
    // Both values go in through one arg() call, which substitutes in a single pass, so a percent
    // sign in the path is not taken for a placeholder.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Lumivane\n"
                          "Comment=Start Lumivane when you log in\n"
                          "Exec=%1\n"
                          "Icon=app.lumivane.Lumivane\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n"
                          "%2\n")
        .arg(exec, QLatin1String(kOwnMark))
        .toUtf8();
}

QString programToStart()
{
    // Canonical paths resolve symbolic links, so a link on the PATH that leads to this program
    // still counts as installed.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("lumivane"));
    if (!onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == self)
        return QStringLiteral("lumivane");
    return self;
}

bool apply(bool enabled, const QString &program, QString *error)
{
    const QString path = entryPath();
    QFile existing(path);
    const bool exists = existing.exists();
    // A file that cannot be read gives empty content, which lacks the mark, so it counts as the
    // user's own and stays.
    const QByteArray content = exists && existing.open(QIODevice::ReadOnly) ? existing.readAll() : QByteArray();
    existing.close();
    if (exists && !ours(content))
        return true; // the user's own entry

    if (!enabled) {
        if (exists && !QFile::remove(path)) {
            if (error)
                *error = QStringLiteral("cannot remove %1").arg(path);
            return false;
        }
        return true;
    }
    const QByteArray wanted = entryFor(program);
    if (content == wanted)
        return true;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    // Takes the place of the old entry only at commit(), so a failed write leaves that entry
    // whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(wanted) != wanted.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace lumivane::autostart
