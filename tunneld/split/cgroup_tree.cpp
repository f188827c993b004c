/*
 * Finds the cgroup v2 mount in the mount table, converts folders below it into the path and level
 * that nft matches on, and reads or changes which processes a cgroup holds. Functions that need
 * the mount take it as an argument instead of looking it up again. Failures come back as an empty
 * value, nullopt, -1 or an error text. scopeBelongsTo and userAppSlice tie systemd's unit names
 * and folders to a user's applications.
 */
#include "split/cgroup_tree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lumivane::tunneld {

namespace {

// mountinfo escapes blanks and backslashes in paths as octal.
QString unescapeMountPath(const QByteArray &field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // A blank arrives as \040: octal 40 is 32, and the three digits skipped below plus the
        // loop's own step pass all four characters. A backslash without an octal number after it
        // is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return QFile::decodeName(out);
}

QString clean(const QString &path)
{
    return QDir::cleanPath(path);
}

} // namespace

std::optional<QString> findCgroup2Mount(const QString &mountTable)
{
    QFile file(mountTable);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QStringList found;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // "<id> <parent> <dev> <root> <mount point> <options> [optional…] - <type> <source> <super>"
        const QList<QByteArray> fields = line.split(' ');
        // The optional fields before the "-" vary in number, so the file system type can only be
        // found relative to it.
        const qsizetype separator = fields.indexOf("-");
        if (fields.size() < 5 || separator < 0 || separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2")
            continue;
        // A cgroup namespace's view shows a root other than "/": levels would be counted wrongly.
        if (fields[3] != "/")
            continue;
        found << unescapeMountPath(fields[4]);
    }
    // The usual places win over the table's order; another mount point is taken only when neither
    // is listed.
    for (const QString &preferred : {QStringLiteral("/sys/fs/cgroup"), QStringLiteral("/sys/fs/cgroup/unified")}) {
        if (found.contains(preferred))
            return preferred;
    }
    if (!found.isEmpty())
        return found.first();
    return std::nullopt;
}

QString nftCgroupPath(const QString &directory)
{
    const QString base = QString::fromLatin1(kNftCgroupBase) + u'/';
    // Cleaned before the prefix test, so that ".." cannot leave the base unnoticed.
    // "/sys/fs/cgroup/user.slice/a" gives "user.slice/a"; the base folder itself gives an empty
    // path.
    const QString path = clean(directory);
    if (!path.startsWith(base))
        return {};
    return path.mid(base.size());
}

int cgroupLevel(const QString &mount, const QString &directory)
{
    const QString root = clean(mount);
    const QString path = clean(directory);
    if (path == root)
        return 0;
    // The added slash keeps "/sys/fs/cgroup2" from passing as a child of "/sys/fs/cgroup". For
    // "user.slice/user-1000.slice" below the mount, one slash plus one makes level 2.
    if (!path.startsWith(root + u'/'))
        return -1;
    return int(path.mid(root.size() + 1).count(u'/')) + 1;
}

std::optional<uid_t> processOwner(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // The four uids are separated by tabs, which simplified() turns into single blanks for the
        // split.
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        if (ids.size() != 4)
            return std::nullopt;
        bool ok = false;
        const uid_t first = ids.first().toUInt(&ok);
        for (const QByteArray &id : ids) {
            bool same = false;
            if (id.toUInt(&same) != first || !same)
                return std::nullopt;
        }
        return ok ? std::optional<uid_t>(first) : std::nullopt;
    }
    return std::nullopt;
}

QString processCgroup(const QString &mount, qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cgroup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The entry "0::" is the v2 one; v1 hierarchies have other numbers. Its path starts with a
        // slash, and clean() removes the double one this makes.
        if (line.startsWith("0::"))
            return clean(mount + u'/' + QString::fromUtf8(line.mid(3)));
    }
    return {};
}

QList<qint64> cgroupProcesses(const QString &directory)
{
    QList<qint64> pids;
    QFile procs(directory + QStringLiteral("/cgroup.procs"));
    if (!procs.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : procs.readAll().split('\n')) {
        bool ok = false;
        const qint64 pid = line.trimmed().toLongLong(&ok);
        // The empty piece after the last newline fails to parse and is dropped here. An unreadable
        // cgroup and one without processes both give an empty list.
        if (ok && pid > 0)
            pids.append(pid);
    }
    return pids;
}

QString moveProcess(const QString &directory, qint64 pid)
{
    const QByteArray path = QFile::encodeName(directory + QStringLiteral("/cgroup.procs"));
    // Opened without O_CREAT, so a cgroup that is gone fails here. The kernel reports a refused
    // move as the error of write().
    const int fd = open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(strerror(errno)));
    const QByteArray text = QByteArray::number(pid);
    const bool written = write(fd, text.constData(), size_t(text.size())) == text.size();
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    close(fd);
    if (!written)
        return QStringLiteral("cannot move process %1 into %2: %3").arg(pid).arg(directory, QString::fromLocal8Bit(strerror(error)));
    return {};
}

bool scopeBelongsTo(const QString &unitName, const QString &desktopId)
{
    if (desktopId.isEmpty())
        return false;
    // Escaped, an ID holds no "-": the launcher, the ID and the random part split at each one.
    const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("app-(?:[A-Za-z0-9_.\\\\]+-)?%1-[A-Za-z0-9_]+\\.scope")
            .arg(QRegularExpression::escape(escapedDesktopId(desktopId)))));
    // For "org.kde.kate" this accepts "app-org.kde.kate-12.scope" and
    // "app-gnome-org.kde.kate-12.scope", but not a scope whose ID merely begins that way, since a
    // plain "-" must follow the ID.
    return form.match(unitName).hasMatch();
}

QString escapedDesktopId(const QString &desktopId)
{
    // "my-app" becomes "my\x2dapp": the code of "-" is 2d in hex, padded to two digits.
    QString out;
    for (const QChar c : desktopId) {
        if (c.isLetterOrNumber() && c.unicode() < 0x80)
            out += c;
        else if (c == u'_' || c == u'.')
            out += c;
        else
            out += QStringLiteral("\\x%1").arg(c.unicode() & 0xff, 2, 16, QLatin1Char('0'));
    }
    return out;
}

QString userAppSlice(const QString &root, uid_t uid)
{
    return clean(QStringLiteral("%1/user.slice/user-%2.slice/user@%2.service/app.slice").arg(root).arg(uid));
}

} // namespace lumivane::tunneld
