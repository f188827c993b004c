/*
 * Finds the applications a desktop menu would offer and returns them sorted by name.
 * applicationDirectories() gives the folders in order of precedence, and installedApps() walks
 * them in the order it is handed, so the first file with a given ID hides later ones. Each file is
 * parsed into a table of keys, from which the type, visibility, translated name and command line
 * are taken. Entries that cannot be read, are not meant to be shown or lack a name or command are
 * left out.
 */
#include "app/exclusions/desktop_apps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QLocale>
#include <QSet>

#include <algorithm>

namespace lumivane {

namespace {

// An entry larger than this is not one (the format has no limit; real ones are a few KiB).
constexpr qint64 kMaxEntryBytes = 256 * 1024;

// The [Desktop Entry] group's keys; values unescaped (\s \n \t \r \\).
QHash<QString, QString> entryKeys(const QByteArray &text)
{
    QHash<QString, QString> keys;
    bool inGroup = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // Another group header ends the reading, so the Exec of a [Desktop Action ...] group
            // is not taken for that of the application.
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        // Zero is an empty key and -1 a line without "=".
        if (!inGroup || equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        // The first of two equal keys wins.
        if (keys.contains(key))
            continue;
        QString value;
        const QString rawValue = line.mid(equals + 1).trimmed();
        for (qsizetype i = 0; i < rawValue.size(); ++i) {
            // The index steps over both characters, so an escaped backslash followed by "s" stays
            // a backslash and an "s" and does not become a space. An unknown escape gives its
            // second character, and a lone backslash at the end is kept.
            if (rawValue[i] == u'\\' && i + 1 < rawValue.size()) {
                const QChar next = rawValue[++i];
                value += next == u's' ? u' ' : next == u'n' ? u'\n' : next == u't' ? u'\t' : next == u'r' ? u'\r' : next;
            } else {
                value += rawValue[i];
            }
        }
        keys.insert(key, value);
    }
    return keys;
}

QString localized(const QHash<QString, QString> &keys, const QString &key)
{
    const QLocale locale = QLocale::system();
    const QString language = QLocale::languageToCode(locale.language());
    const QString territory = QLocale::territoryToCode(locale.territory());
    // For Austrian German this tries Name[de_AT], then Name[de], then plain Name. An empty
    // translation is passed over.
    for (const QString &variant : {language + u'_' + territory, language}) {
        const auto found = keys.constFind(key + u'[' + variant + u']');
        if (found != keys.constEnd() && !found->isEmpty())
            return *found;
    }
    return keys.value(key);
}

bool isTrue(const QString &value)
{
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

} // namespace

QStringList applicationDirectories()
{
    QStringList bases;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    // The user's own folder goes first so that its entries take precedence over the system's.
    bases << (home.isEmpty() ? QDir::home().filePath(QStringLiteral(".local/share")) : home);
    QString system = qEnvironmentVariable("XDG_DATA_DIRS");
    if (system.isEmpty())
        system = QStringLiteral("/usr/local/share:/usr/share");
    bases += system.split(u':', Qt::SkipEmptyParts);
    QStringList directories;
    for (const QString &base : std::as_const(bases)) {
        const QString directory = QDir(base).filePath(QStringLiteral("applications"));
        if (!directories.contains(directory))
            directories << directory;
    }
    return directories;
}

QStringList execArguments(const QString &exec)
{
    QStringList arguments;
    QString current;
    bool quoted = false;
    // Kept apart from `current` so that a quoted empty text still counts as an argument. For
    // example, env "a b" --x=%f %U gives env, "a b" and --x=, while %U alone adds nothing.
    bool started = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        // Inside quotes, spaces and "%" are plain characters and a backslash takes the next one
        // literally. Outside them a backslash is kept as it is.
        if (quoted) {
            if (c == u'"')
                quoted = false;
            else if (c == u'\\' && i + 1 < exec.size())
                current += exec[++i];
            else
                current += c;
            continue;
        }
        if (c == u'"') {
            quoted = started = true;
        } else if (c.isSpace()) {
            if (started)
                arguments << current;
            current.clear();
            // A "%" that ends the text has no code after it and is kept as a plain character.
            started = false;
        } else if (c == u'%' && i + 1 < exec.size()) {
            const QChar code = exec[++i];
            if (code == u'%') {
                current += u'%';
                started = true;
            }
            // Every other field code stands for files, URLs or the entry itself: none are passed.
        } else {
            current += c;
            started = true;
        }
    }
    // The last argument has no space after it to end it.
    if (started)
        arguments << current;
    return arguments;
}

QList<DesktopApp> installedApps(const QStringList &directories)
{
    QList<DesktopApp> apps;
    QSet<QString> seen;
    for (const QString &directory : directories) {
        const QDir base(directory);
        QDirIterator it(directory, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The ID names the file from its applications/ folder, with "/" as "-".
            QString id = base.relativeFilePath(path);
            // Drops the 8 characters of ".desktop", so kde/viewer.desktop becomes kde-viewer.
            id.chop(8);
            id.replace(u'/', u'-');
            if (seen.contains(id))
                continue;
            // Recorded before the entry is read or judged, so a user's copy with Hidden=true also
            // hides the system's entry of the same ID.
            seen.insert(id);
            QFile file(path);
            if (file.size() > kMaxEntryBytes || !file.open(QIODevice::ReadOnly))
                continue;
            const QHash<QString, QString> keys = entryKeys(file.readAll());
            if (keys.value(QStringLiteral("Type")) != QLatin1String("Application") || isTrue(keys.value(QStringLiteral("NoDisplay"))) ||
                isTrue(keys.value(QStringLiteral("Hidden"))))
                continue;
            DesktopApp app{id, localized(keys, QStringLiteral("Name")), keys.value(QStringLiteral("Icon")),
                           execArguments(keys.value(QStringLiteral("Exec")))};
            if (app.name.isEmpty() || app.command.isEmpty())
                continue;
            apps.append(app);
        }
    }
    // Names that differ only in case compare as equal, and the unique ID then settles the order,
    // which std::sort would otherwise leave open.
    std::sort(apps.begin(), apps.end(), [](const DesktopApp &a, const DesktopApp &b) {
        const int byName = a.name.compare(b.name, Qt::CaseInsensitive);
        return byName != 0 ? byName < 0 : a.id < b.id;
    });
    return apps;
}

} // namespace lumivane
