/*
 * Keeps the last requested target as a JSON object on disk and reads it back, so the guard can be
 * rebuilt from it. write() passes the result of toJson() to replacePrivateFile(). read() opens the
 * file, checks its kind and size, parses the bytes and has fromJson() fill a Target member by
 * member. The two conversions must agree on keys and spellings. A missing file comes back as
 * Absent, while any other failure in read() comes back as Damaged with a default target.
 */
#include "guard/target_state.h"
#include "service/protocol.h"
#include "system/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivane::tunneld {

namespace {

using Json = protocol::Json;

// A target is a few hundred bytes; a bigger file is not one of ours.
constexpr qsizetype kMaxFileBytes = 64 * 1024;

// Takes its reason from errno, so it has to run before another call can overwrite the value.
QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

Json toJson(const Target &target)
{
    Json json = Json::object();
    json["target"] = target.connected ? "connected" : "disconnected";
    json["killSwitch"] = killSwitchName(target.guard.settings.killSwitch).toStdString();
    json["allowLan"] = target.guard.settings.allowLan;
    json["interface"] = target.guard.interfaceName.toStdString();
    json["fwmark"] = target.guard.fwmark;
    // 0 stands for no mark and is left out; fromJson() turns the absent member back into 0, so the
    // round trip gives the same target.
    if (target.guard.exclusionMark != 0)
        json["exclusionMark"] = target.guard.exclusionMark;
    Json endpoints = Json::array();
    for (const GuardEndpoint &endpoint : target.guard.endpoints)
        endpoints.push_back(guardEndpointText(endpoint).toStdString());
    json["endpoints"] = std::move(endpoints);
    json["routesAllIPv4"] = target.guard.routesAllIPv4;
    json["routesAllIPv6"] = target.guard.routesAllIPv6;
    Json resolvers = Json::array();
    for (const QHostAddress &resolver : target.guard.resolvers)
        resolvers.push_back(resolver.toString().toStdString());
    json["resolvers"] = std::move(resolvers);
    return json;
}

// Reads every member strictly: a file that was not written by write() is not guessed at.
bool fromJson(const Json &json, Target *target, QString *error)
{
    // Members are stored in the target as they are read, so a failure can leave it half filled;
    // read() resets it in that case.
    auto fail = [error](const QString &text) {
        *error = text;
        return false;
    };
    if (!json.is_object())
        return fail(QStringLiteral("not a JSON object"));
    // A missing key and a value of the wrong type both come back as nullopt, so callers report
    // them with the same error.
    auto text = [&json](const char *key) -> std::optional<QString> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    auto flag = [&json](const char *key, bool *out) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_boolean())
            return false;
        *out = it->get<bool>();
        return true;
    };

    // An empty optional equals neither text, so a missing "target" falls through to the error.
    const auto name = text("target");
    if (name == QStringLiteral("connected"))
        target->connected = true;
    else if (name == QStringLiteral("disconnected"))
        target->connected = false;
    else
        return fail(QStringLiteral("\"target\" must be \"connected\" or \"disconnected\""));

    GuardInputs &guard = target->guard;
    const auto killSwitch = text("killSwitch");
    const auto mode = killSwitch ? killSwitchFromName(*killSwitch) : std::nullopt;
    if (!mode)
        return fail(QStringLiteral("\"killSwitch\" must be \"auto\" or \"off\""));
    guard.settings.killSwitch = *mode;
    // A "carriesIPv6" member of earlier daemons is left unread: the guard no longer depends on it.
    if (!flag("allowLan", &guard.settings.allowLan) || !flag("routesAllIPv4", &guard.routesAllIPv4) ||
        !flag("routesAllIPv6", &guard.routesAllIPv6))
        return fail(QStringLiteral("\"allowLan\", \"routesAllIPv4\" and \"routesAllIPv6\" must be true or false"));
    const auto interface = text("interface");
    if (!interface)
        return fail(QStringLiteral("\"interface\" must be a string"));
    guard.interfaceName = *interface;
    const auto mark = json.find("fwmark");
    // The range is tested on 64 bits before narrowing: 4294967296 would otherwise turn into mark 0
    // without notice. Negative and fractional numbers already fail is_number_unsigned().
    if (mark == json.end() || !mark->is_number_unsigned() || mark->get<quint64>() > 0xffffffffu)
        return fail(QStringLiteral("\"fwmark\" must be a number from 0 to 4294967295"));
    guard.fwmark = mark->get<quint32>();
    // Absent in a target written before applications could be left out: no exception.
    const auto exclusion = json.find("exclusionMark");
    // Unlike "fwmark", a value of the wrong type or above the range does not fail the read; it
    // counts as 0, as an absent one does.
    guard.exclusionMark = exclusion != json.end() && exclusion->is_number_unsigned() && exclusion->get<quint64>() <= 0xffffffffu
                              ? exclusion->get<quint32>()
                              : 0;
    const auto endpoints = json.find("endpoints");
    if (endpoints == json.end() || !endpoints->is_array())
        return fail(QStringLiteral("\"endpoints\" must be a list"));
    guard.endpoints.clear();
    // One bad item fails the whole target instead of being skipped, so a shortened endpoint list
    // is never returned as if it were complete.
    for (const Json &item : *endpoints) {
        const auto endpoint =
            item.is_string() ? guardEndpointFrom(QString::fromStdString(item.get<std::string>())) : std::nullopt;
        if (!endpoint)
            return fail(QStringLiteral("\"endpoints\" must hold address:port texts"));
        guard.endpoints << *endpoint;
    }
    // Written by daemons since lookups pass the guard; older targets have none.
    guard.resolvers.clear();
    if (const auto resolvers = json.find("resolvers"); resolvers != json.end()) {
        if (!resolvers->is_array())
            return fail(QStringLiteral("\"resolvers\" must be a list"));
        for (const Json &item : *resolvers) {
            QHostAddress address;
            if (!item.is_string() || !address.setAddress(QString::fromStdString(item.get<std::string>())))
                return fail(QStringLiteral("\"resolvers\" must hold addresses"));
            guard.resolvers << address;
        }
    }
    // A connected target must be one the guard can be built from again.
    if (target->connected) {
        // GuardRules is built here just for its check; no table is touched. A disconnected target
        // skips the check, so its inputs may be ones GuardRules would refuse.
        if (const QString invalid = GuardRules(guard).error(); !invalid.isEmpty())
            return fail(invalid);
    }
    return true;
}

} // namespace

TargetState::TargetState(QString directory) : m_path(QDir(directory).filePath(QString::fromLatin1(kFileName))) {}

TargetState::ReadResult TargetState::read() const
{
    ReadResult result;
    const QByteArray path = QFile::encodeName(m_path);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
    // keeps it from waiting for a writer when the path is a FIFO, which the check for a regular
    // file then turns down.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // ENOENT alone leaves the default status, Absent. Other errors, such as a refused
        // permission, are Damaged, so a caller can tell "nothing asked for" from "cannot know".
        if (errno == ENOENT)
            return result;
        result.status = Status::Damaged;
        result.error = systemError(m_path);
        return result;
    }
    QByteArray bytes;
    struct stat info
    {};
    // The check uses the open descriptor and not the path, so it describes the very file that is
    // read below. A file of 65536 bytes still passes; 65537 is refused before any memory is set
    // aside for it.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
        result.error = QStringLiteral("%1 is not a target file").arg(m_path);
    } else {
        bytes.resize(info.st_size);
        qsizetype done = 0;
        // read() may deliver less than asked, so the loop goes on until the size is reached. An
        // interrupted call is repeated; end of file or an error stops it. If a 400-byte file
        // shrinks to 300 meanwhile, the buffer is cut to 300 and the parser judges what is there.
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        bytes.truncate(done);
    }
    ::close(fd);
    if (result.error.isEmpty()) {
        // The last argument turns exceptions off: bad text, an empty file included, gives a
        // discarded value to test instead of a throw.
        const Json json = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
        QString why;
        if (json.is_discarded())
            result.error = QStringLiteral("%1 is not valid JSON").arg(m_path);
        else if (!fromJson(json, &result.target, &why))
            result.error = QStringLiteral("%1: %2").arg(m_path, why);
    }
    // The error text decides the status, so each failing path above just has to set it.
    result.status = result.error.isEmpty() ? Status::Read : Status::Damaged;
    if (result.status == Status::Damaged)
        result.target = Target{};
    return result;
}

QString TargetState::write(const Target &target) const
{
    const QByteArray bytes = QByteArray::fromStdString(toJson(target).dump()) + '\n';
    // A crash leaves the old target or the new one, never a torn one.
    return replacePrivateFile(m_path, bytes);
}

QString TargetState::remove() const
{
    // A file that is already gone counts as success, so removing twice is harmless.
    if (::unlink(QFile::encodeName(m_path).constData()) != 0 && errno != ENOENT)
        return systemError(QStringLiteral("cannot remove %1").arg(m_path));
    return {};
}

} // namespace lumivane::tunneld
