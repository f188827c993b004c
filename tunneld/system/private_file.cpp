/*
 * Replaces a file whole and reads one back with checks on its owner and mode. The writer fills a
 * temporary file in the same folder, flushes it and renames it over the path; a failure after the
 * temporary was made removes it again. The reader opens first and then checks the open descriptor,
 * so the file checked is the file read.
 */
#include "system/private_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivane::tunneld {

namespace {

// Reads errno, so it must run before any other call that could change it.
QString failure(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

QString replacePrivateFile(const QString &path, const QByteArray &data)
{
    const QByteArray finalPath = QFile::encodeName(path);
    // mkstemp writes the name it chose over the six X. The file is in the same folder because
    // rename cannot cross file systems.
    QByteArray temporary = finalPath + ".XXXXXX";
    // mkstemp makes the file 0600, exclusively, whatever the umask.
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return failure(QStringLiteral("cannot write next to %1").arg(path));
    // The error text is an argument, made before close and unlink run, so they cannot change the
    // errno it reports.
    const auto fail = [&](const QString &error) {
        ::close(fd);
        ::unlink(temporary.constData());
        return error;
    };
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return fail(failure(QStringLiteral("cannot write %1").arg(path)));
        done += wrote;
    }
    // On disk before it counts: what the file says must survive whatever kills the daemon.
    if (fchmod(fd, 0600) != 0 || fsync(fd) != 0)
        return fail(failure(QStringLiteral("cannot write %1").arg(path)));
    // The descriptor must not be closed a second time, even after a failed close, so fail() is not
    // used from here on.
    if (::close(fd) != 0) {
        const QString error = failure(QStringLiteral("cannot write %1").arg(path));
        ::unlink(temporary.constData());
        return error;
    }
    if (::rename(temporary.constData(), finalPath.constData()) != 0) {
        const QString error = failure(QStringLiteral("cannot replace %1").arg(path));
        ::unlink(temporary.constData());
        return error;
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // Flushing the folder puts the rename itself on disk. A failure here is not reported, as the
    // new file is already in place.
    if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return {};
}

std::optional<QByteArray> readPrivateFile(const QString &path, qsizetype limit, QString *why)
{
    const auto refuse = [why](const QString &reason) -> std::optional<QByteArray> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // An empty reason means that there is no such file, which a caller can tell from a real
    // failure.
    if (fd < 0)
        return refuse(errno == ENOENT ? QString() : failure(QStringLiteral("cannot read %1").arg(path)));
    struct stat info
    {};
    // The mask 077 covers group and others: 0600 gives 0 and passes, 0640 gives 040 and is
    // refused.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        ::close(fd);
        return refuse(QStringLiteral("%1 is not a file of the daemon's alone").arg(path));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(QStringLiteral("cannot read %1").arg(path));
    }
    // One byte more than allowed is asked for: with a limit of 100, getting 101 shows that the
    // file is too large.
    const QByteArray data = file.read(limit + 1);
    if (data.size() > limit)
        return refuse(QStringLiteral("%1 is larger than the %2 bytes it may be").arg(path).arg(limit));
    return data;
}

} // namespace lumivane::tunneld
