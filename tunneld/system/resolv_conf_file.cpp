/*
 * Puts the daemon's own content in the resolver file and later puts back what was there. apply()
 * reads the present state, saves it as a Kept record with the digest of the new content, and only
 * then replaces the file. restore() loads that record and touches the file only while its digest
 * still matches. Replacing goes through a temporary file and a rename, or through rewriteInPlace()
 * where a rename cannot work. The order matters: the record is on disk before the file changes,
 * and goes only after the file is back.
 */
#include "system/resolv_conf_file.h"

#include "system/dns_choice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivane::tunneld {

namespace {

using Json = nlohmann::ordered_json;

// No resolver reads more than a few lines; a file far larger is not one to keep a copy of.
constexpr qint64 kMaxFileBytes = 64 * 1024;

// What a path holds: content and mode belong to File, target to Link. Other is what cannot be kept
// and put back, such as a folder, a file over the size limit or one that cannot be read; apply()
// refuses it.
struct FileState
{
    enum class Kind { Absent, File, Link, Other };
    Kind kind = Kind::Absent;
    QByteArray content;
    QByteArray target;
    mode_t mode = 0644;
};

// Hex, so that it can stand as text in the JSON record.
QByteArray digest(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(errno)));
}

// Looks with lstat, so a link is seen as itself and not as the file it leads to.
FileState readState(const QByteArray &path)
{
    FileState state;
    struct stat info
    {};
    if (lstat(path.constData(), &info) != 0) {
        // Only ENOENT says that nothing is there. After any other error something may be, and
        // taking it for Absent would have restore() delete the file later.
        state.kind = errno == ENOENT ? FileState::Kind::Absent : FileState::Kind::Other;
        return state;
    }
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.constData(), target, sizeof target);
        // readlink cuts a long target without saying so. A result that fills all 4096 bytes may be
        // cut, so it becomes Other and not a link that would be put back wrong.
        state.kind = n > 0 && n < ssize_t(sizeof target) ? FileState::Kind::Link : FileState::Kind::Other;
        state.target = QByteArray(target, n > 0 ? n : 0);
        return state;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
        state.kind = FileState::Kind::Other;
        return state;
    }
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly)) {
        state.kind = FileState::Kind::Other;
        return state;
    }
    state.kind = FileState::Kind::File;
    state.content = file.read(kMaxFileBytes + 1);
    // Drops the file type and keeps the permission bits: 0100644 becomes 0644.
    state.mode = info.st_mode & 07777;
    return state;
}

// pwrite is given its offset each time, so the descriptor's own position plays no part. After a
// short write the loop goes on at the first byte not yet written.
bool writeAll(int fd, const QByteArray &data, off_t at)
{
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = pwrite(fd, data.constData() + written, size_t(data.size() - written), at + written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// For /etc/resolv.conf and process 812 this gives /etc/.resolv.conf.lumivane-812: the same folder,
// so that a rename can reach the path.
QByteArray temporaryBeside(const QByteArray &path)
{
    const QFileInfo info(QFile::decodeName(path));
    return QFile::encodeName(QStringLiteral("%1/.%2.lumivane-%3").arg(info.absolutePath(), info.fileName()).arg(getpid()));
}

// The file is a mount of its own (the service's sandbox and the test labs bind it alone): no
// rename can replace it, and nothing may be made beside it.
bool isMountPoint(const QByteArray &path)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absoluteFilePath());
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        // The mount point is the fifth field of a mountinfo line. The size check passes over the
        // empty piece after the last newline.
        const QList<QByteArray> fields = line.split(' ');
        // Spaces in mount points are written as \040; ours has none.
        if (fields.size() > 4 && fields.at(4) == wanted)
            return true;
    }
    return false;
}

// Where the folder is read-only or the file is a mount point of its own, a rename cannot replace
// it: then its bytes are rewritten in place, the new ones first and the length after, so a reader
// never finds it empty.
bool cannotRename(int error)
{
    return error == EROFS || error == EBUSY || error == EXDEV || error == EACCES || error == EPERM;
}

QString rewriteInPlace(const QByteArray &path, const QByteArray &content, mode_t mode)
{
    // There is no O_TRUNC, which would empty the file at once, and no O_CREAT, as only a file that
    // exists is rewritten.
    const int fd = open(path.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return systemError(QStringLiteral("cannot write %1").arg(QFile::decodeName(path)));
    // Going from 120 bytes to 50, the first 50 are overwritten and then the other 70 cut off. The
    // chain stops at the first failure, so a file that could not be written is not cut.
    const bool done = writeAll(fd, content, 0) && ftruncate(fd, off_t(content.size())) == 0 && fsync(fd) == 0;
    // The result depends on the bytes alone; a mode that cannot be set does not make the write
    // fail.
    fchmod(fd, mode);
    close(fd);
    return done ? QString() : QStringLiteral("cannot write %1").arg(QFile::decodeName(path));
}

QString replaceWithFile(const QByteArray &path, const QByteArray &content, mode_t mode)
{
    // Asked first, because on a mount point even a temporary file beside it would be of no use.
    if (isMountPoint(path))
        return rewriteInPlace(path, content, mode);
    const QByteArray temporary = temporaryBeside(path);
    // O_EXCL fails on a name that exists, so a leftover from a process with the same number must
    // go first.
    unlink(temporary.constData());
    const int fd = open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Only a regular file can be rewritten in place. Where path is a link or nothing, the
        // error goes back to the caller.
        if (cannotRename(errno) && readState(path).kind == FileState::Kind::File)
            return rewriteInPlace(path, content, mode);
        return systemError(QStringLiteral("cannot write beside %1").arg(QFile::decodeName(path)));
    }
    // Mode and bytes are final before the rename, so nobody finds a half-written file under path.
    // fchmod sets the exact mode, which the umask could narrow in open.
    const bool written = writeAll(fd, content, 0) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    close(fd);
    if (!written) {
        unlink(temporary.constData());
        return QStringLiteral("cannot write %1").arg(QFile::decodeName(temporary));
    }
    if (rename(temporary.constData(), path.constData()) != 0) {
        // unlink and readState() can change errno, so it is set aside here and put back for
        // systemError().
        const int error = errno;
        unlink(temporary.constData());
        if (cannotRename(error) && readState(path).kind == FileState::Kind::File)
            return rewriteInPlace(path, content, mode);
        errno = error;
        return systemError(QStringLiteral("cannot replace %1").arg(QFile::decodeName(path)));
    }
    return {};
}

// symlink does not replace an existing name, so the link is made under the temporary one and
// renamed. The path holds the old file or the link, with no gap between them.
QString replaceWithLink(const QByteArray &path, const QByteArray &target)
{
    const QByteArray temporary = temporaryBeside(path);
    unlink(temporary.constData());
    if (symlink(target.constData(), temporary.constData()) != 0)
        return systemError(QStringLiteral("cannot make the link %1 again").arg(QFile::decodeName(path)));
    if (rename(temporary.constData(), path.constData()) != 0) {
        const QString error = systemError(QStringLiteral("cannot make the link %1 again").arg(QFile::decodeName(path)));
        unlink(temporary.constData());
        return error;
    }
    return {};
}

// The record kept on disk: what was there before us, and the digest by which our own file is known
// again.
struct Kept
{
    FileState was;
    QByteArray written; // digest of what we wrote
};

// Gives nothing when the record is missing, is not a JSON object or names an unknown kind. apply()
// then starts a new record, and restore() puts nothing back.
std::optional<Kept> loadKept(const QString &keptPath)
{
    QFile file(keptPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Base64 makes 4 characters of 3 bytes, so the largest content, 65536 bytes, takes 87384
    // characters, well within the 262144 read here.
    const QByteArray text = file.read(4 * kMaxFileBytes);
    // With exceptions off, broken text gives a discarded value, which is_object() turns down.
    const Json record = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    Kept kept;
    const std::string was = record.value("was", std::string());
    if (was == "file")
        kept.was.kind = FileState::Kind::File;
    else if (was == "link")
        kept.was.kind = FileState::Kind::Link;
    else if (was == "absent")
        kept.was.kind = FileState::Kind::Absent;
    else
        return std::nullopt;
    kept.was.content = QByteArray::fromBase64(QByteArray::fromStdString(record.value("content", std::string())));
    kept.was.target = QByteArray::fromStdString(record.value("target", std::string()));
    // A record without a mode gets 0644, and the mask leaves nothing but permission bits of the
    // number read.
    kept.was.mode = mode_t(record.value("mode", 0644) & 07777);
    kept.written = QByteArray::fromStdString(record.value("written", std::string()));
    return kept;
}

QString saveKept(const QString &keptPath, const Kept &kept)
{
    // Other would come out as "absent" here, but apply() refuses it before saving.
    const char *was = kept.was.kind == FileState::Kind::File ? "file" : kept.was.kind == FileState::Kind::Link ? "link" : "absent";
    Json record = {{"was", was}};
    if (kept.was.kind == FileState::Kind::File) {
        // A file may hold bytes that are not valid UTF-8, which dump() would throw on; base64 is
        // plain ASCII.
        record["content"] = kept.was.content.toBase64().toStdString();
        record["mode"] = int(kept.was.mode);
    }
    if (kept.was.kind == FileState::Kind::Link)
        record["target"] = kept.was.target.toStdString();
    record["written"] = kept.written.toStdString();
    const QByteArray data = QByteArray::fromStdString(record.dump()) + '\n';
    const QByteArray path = QFile::encodeName(keptPath);
    const QByteArray temporary = path + ".new";
    unlink(temporary.constData());
    const int fd = open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return systemError(QStringLiteral("cannot keep a copy of resolv.conf in %1").arg(keptPath));
    // On disk before the file changes: a power cut right after must still find it.
    const bool written = writeAll(fd, data, 0) && fsync(fd) == 0;
    close(fd);
    // The rename swaps the whole record at once, so a save that fails leaves the earlier record as
    // it was.
    if (!written || rename(temporary.constData(), path.constData()) != 0) {
        unlink(temporary.constData());
        return QStringLiteral("cannot keep a copy of resolv.conf in %1").arg(keptPath);
    }
    return {};
}

} // namespace

ResolvConfFile::ResolvConfFile(QString path, QString keptDirectory) : m_path(std::move(path)), m_keptDirectory(std::move(keptDirectory)) {}

QString ResolvConfFile::keptPath() const
{
    return QDir(m_keptDirectory).filePath(QStringLiteral("resolv.conf.kept"));
}

bool ResolvConfFile::hasKept() const
{
    return QFile::exists(keptPath());
}

// Goes by content: the same bytes written by someone else count as ours too, but a link does not,
// even one that leads to such bytes.
bool ResolvConfFile::isOurs() const
{
    const std::optional<Kept> kept = loadKept(keptPath());
    const FileState now = readState(QFile::encodeName(m_path));
    return kept && now.kind == FileState::Kind::File && digest(now.content) == kept->written;
}

QString ResolvConfFile::apply(const QByteArray &content)
{
    const QByteArray path = QFile::encodeName(m_path);
    // mkpath leaves an existing folder's mode alone, so chmod narrows it each time.
    if (!QDir().mkpath(m_keptDirectory) || chmod(QFile::encodeName(m_keptDirectory).constData(), 0700) != 0)
        return QStringLiteral("cannot make %1").arg(m_keptDirectory);
    const FileState now = readState(path);
    std::optional<Kept> kept = loadKept(keptPath());
    const bool ours = kept && now.kind == FileState::Kind::File && digest(now.content) == kept->written;
    if (ours && now.content == content)
        return {};
    // While the file is ours, the state kept earlier is carried on: with A there at first,
    // apply(B) and then apply(C) leave a record of A with the digest of C. Otherwise what is there
    // now becomes what restore() puts back.
    if (!ours) {
        if (now.kind == FileState::Kind::Other)
            return QStringLiteral("%1 is neither a file nor a link that can be put back").arg(m_path);
        kept = Kept{now, {}};
    }
    // The digest is saved before the file has this content. If the daemon dies in between on a
    // first apply(), the original does not match the digest, and restore() leaves it in place.
    kept->written = digest(content);
    if (const QString error = saveKept(keptPath(), *kept); !error.isEmpty())
        return error;
    // Our file takes the mode of the file it stands in for; after a link or no file it is 0644, so
    // that every program can read it.
    const mode_t mode = kept->was.kind == FileState::Kind::File ? kept->was.mode : mode_t(0644);
    return replaceWithFile(path, content, mode);
}

QString ResolvConfFile::restore()
{
    const std::optional<Kept> kept = loadKept(keptPath());
    if (!kept) {
        // A record that cannot be used goes as well, or hasKept() would go on reporting it.
        QFile::remove(keptPath());
        return {};
    }
    const QByteArray path = QFile::encodeName(m_path);
    const FileState now = readState(path);
    if (now.kind == FileState::Kind::File && digest(now.content) == kept->written) {
        QString error;
        switch (kept->was.kind) {
        case FileState::Kind::File: error = replaceWithFile(path, kept->was.content, kept->was.mode); break;
        case FileState::Kind::Link: error = replaceWithLink(path, kept->was.target); break;
        // Only Absent gets here, as loadKept() does not give Other: there was no file before, so
        // ours is removed.
        default:
            if (unlink(path.constData()) != 0)
                error = systemError(QStringLiteral("cannot remove %1").arg(m_path));
            break;
        }
        if (!error.isEmpty())
            return error;
    } else {
        qCInfo(lcDns).noquote() << m_path << "was written by someone else since: theirs stays";
    }
    // Last of all: if the daemon dies before this, the next restore() finds the original, whose
    // digest differs, and only drops the record.
    QFile::remove(keptPath());
    return {};
}

} // namespace lumivane::tunneld
