#include "system/tunnel_link.h"

#include "system/netlink_socket.h"
#include "system/system_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <netlink/attr.h>
#include <netlink/msg.h>

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <csignal>

namespace lumivane::tunneld {

using namespace std::chrono_literals;

namespace {

std::optional<LinkInfo> askLink(int index, const QString &name)
{
    NetlinkSocket socket(NETLINK_ROUTE);
    nl_msg *message = nlmsg_alloc_simple(RTM_GETLINK, 0);
    ifinfomsg header{};
    header.ifi_index = index;
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    if (index == 0)
        nla_put_string(message, IFLA_IFNAME, name.toLocal8Bit().constData());
    std::optional<LinkInfo> found;
    socket.ask(message, [&found](nlmsghdr *answer) {
        if (answer->nlmsg_type != RTM_NEWLINK)
            return;
        auto *info = static_cast<ifinfomsg *>(nlmsg_data(answer));
        nlattr *attrs[IFLA_MAX + 1] = {};
        if (nlmsg_parse(answer, sizeof(ifinfomsg), attrs, IFLA_MAX, nullptr) < 0)
            return;
        LinkInfo link;
        link.index = info->ifi_index;
        link.up = info->ifi_flags & IFF_UP;
        if (attrs[IFLA_IFNAME])
            link.name = QString::fromLocal8Bit(nla_get_string(attrs[IFLA_IFNAME]));
        if (attrs[IFLA_LINKINFO]) {
            nlattr *linkInfo[IFLA_INFO_MAX + 1] = {};
            if (nla_parse_nested(linkInfo, IFLA_INFO_MAX, attrs[IFLA_LINKINFO], nullptr) == 0 && linkInfo[IFLA_INFO_KIND])
                link.kind = QString::fromLatin1(nla_get_string(linkInfo[IFLA_INFO_KIND]));
            nlattr *tun[IFLA_TUN_MAX + 1] = {};
            if (link.kind == u"tun" && linkInfo[IFLA_INFO_DATA] &&
                nla_parse_nested(tun, IFLA_TUN_MAX, linkInfo[IFLA_INFO_DATA], nullptr) == 0 && tun[IFLA_TUN_PERSIST])
                link.persistent = nla_get_u8(tun[IFLA_TUN_PERSIST]) != 0;
        }
        found = link;
    });
    return found;
}

QCoro::Task<> pause(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // A zombie has ended; only its parent's wait is missing.
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// `refused` is set when the kernel has no WireGuard to make the link with.
QCoro::Task<CreatedLink> createKernelLink(QString name, bool *refused)
{
    CreatedLink created;
    NetlinkSocket socket(NETLINK_ROUTE);
    nl_msg *message = nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    ifinfomsg header{};
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    nla_put_string(message, IFLA_IFNAME, name.toLocal8Bit().constData());
    nlattr *linkInfo = nla_nest_start(message, IFLA_LINKINFO);
    nla_put_string(message, IFLA_INFO_KIND, kKernelWireguard);
    nla_nest_end(message, linkInfo);
    if (const int result = socket.request(message); result != 0) {
        // The kind is unknown to a kernel without the module (and where it cannot be loaded).
        *refused = result == -EOPNOTSUPP;
        created.error = QStringLiteral("cannot create interface %1: %2").arg(name, errnoText(result));
        co_return created;
    }
    const std::optional<LinkInfo> link = findLink(name);
    if (!link || link->kind != QLatin1String(kKernelWireguard)) {
        created.error = QStringLiteral("interface %1 went away as it was made").arg(name);
        co_return created;
    }
    created.index = link->index;
    created.kind = QString::fromLatin1(kKernelWireguard);
    co_return created;
}

QCoro::Task<CreatedLink> createUserspaceLink(QString name, LinkPaths paths, std::function<void(qint64)> started)
{
    CreatedLink created;
    const QString program = findTool(QStringLiteral("wireguard-go"));
    if (program.isEmpty()) {
        created.error = QStringLiteral("the kernel has no WireGuard, and wireguard-go is not installed");
        co_return created;
    }
    // wireguard-go takes over a tun device of that name if one exists: it would become ours.
    if (findLink(name)) {
        created.error = QStringLiteral("interface %1 exists and was not made by the tunnel service; it is left as it is").arg(name);
        co_return created;
    }
    // In the foreground, so that the pid we are told is the one that serves the device; detached,
    // so that the tunnel outlives a restart of the daemon.
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("-f"), name});
    process.setProcessEnvironment(toolEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0) {
        created.error = QStringLiteral("wireguard-go could not be started");
        co_return created;
    }
    created.pid = pid;
    created.kind = QString::fromLatin1(kUserspaceWireguard);
    if (started)
        started(pid);
    const QString socketPath = paths.socketFor(name);
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (const std::optional<LinkInfo> link = findLink(name);
            link && link->kind == u"tun" && QFileInfo::exists(socketPath)) {
            if (link->persistent) {
                // Made by someone else since the look above, and taken over: ours goes, theirs stays.
                kill(pid_t(pid), SIGTERM);
                for (int wait = 0; wait < 300 && !processGone(pid); ++wait)
                    co_await pause(10ms);
                created.error =
                    QStringLiteral("interface %1 was made by someone else as the tunnel came up; it is left as it is").arg(name);
                co_return created;
            }
            created.index = link->index;
            co_return created;
        }
        if (processGone(pid))
            break;
        co_await pause(10ms);
    }
    created.error = processGone(pid) ? QStringLiteral("wireguard-go ended before %1 was ready").arg(name)
                                     : QStringLiteral("wireguard-go did not make %1 in time").arg(name);
    co_return created;
}

} // namespace

QString LinkPaths::socketFor(const QString &name) const
{
    return QDir(wireguardRunDirectory).filePath(name + QStringLiteral(".sock"));
}

std::optional<LinkInfo> findLink(const QString &name)
{
    if (name.isEmpty())
        return std::nullopt;
    return askLink(0, name);
}

std::optional<LinkInfo> findLink(int index)
{
    if (index <= 0)
        return std::nullopt;
    return askLink(index, {});
}

bool kernelMayHaveWireguard()
{
    if (QFileInfo::exists(QStringLiteral("/sys/module/wireguard")))
        return true;
    // Not loaded yet (the usual state after a boot): is there a module to load? Where the modules
    // cannot be seen (a unit with ProtectKernelModules=yes), only trying the link can tell.
    utsname system{};
    uname(&system);
    const QString modules = QStringLiteral("/lib/modules/%1/").arg(QString::fromLocal8Bit(system.release));
    QByteArray index;
    for (const char *file : {"modules.dep", "modules.builtin"}) {
        QFile list(modules + QLatin1String(file));
        if (!list.open(QIODevice::ReadOnly))
            return true;
        index += list.readAll();
    }
    return index.contains("/wireguard.ko");
}

QCoro::Task<CreatedLink> createLink(QString name, LinkPaths paths, std::function<void(qint64)> started)
{
    // Kernel WireGuard first: making the link loads the module. wireguard-go only where the kernel
    // has none (or where a test asks for it, to try wireguard-go's own faults on such a kernel).
    static const bool userspaceOnly = qEnvironmentVariable("LUMIVANE_TUNNELD_ENGINE") == QLatin1String(kUserspaceWireguard);
    if (!userspaceOnly) {
        bool refused = false;
        CreatedLink kernel = co_await createKernelLink(name, &refused);
        if (!refused)
            co_return kernel;
    }
    co_return co_await createUserspaceLink(name, paths, std::move(started));
}

QString wireguardKind(const LinkInfo &link, const LinkPaths &paths)
{
    if (link.kind == QLatin1String(kKernelWireguard))
        return link.kind;
    if (link.kind == u"tun" && QFileInfo::exists(paths.socketFor(link.name)))
        return QString::fromLatin1(kUserspaceWireguard);
    return link.kind.isEmpty() ? QStringLiteral("unknown") : link.kind;
}

bool isWireguardKind(const QString &kind)
{
    return kind == QLatin1String(kKernelWireguard) || kind == QLatin1String(kUserspaceWireguard);
}

QString setLinkUp(int index, int mtu)
{
    NetlinkSocket socket(NETLINK_ROUTE);
    nl_msg *message = nlmsg_alloc_simple(RTM_NEWLINK, 0);
    ifinfomsg header{};
    header.ifi_index = index;
    header.ifi_flags = IFF_UP;
    header.ifi_change = IFF_UP;
    nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
    if (mtu > 0)
        nla_put_u32(message, IFLA_MTU, quint32(mtu));
    const int result = socket.request(message);
    return result == 0 ? QString() : errnoText(result);
}

bool isOurWireguardGo(qint64 pid, const QString &name)
{
    if (pid <= 0 || processGone(pid))
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> arguments = cmdline.readAll().split('\0');
    return arguments.size() >= 3 && arguments[0].endsWith("wireguard-go") && arguments[1] == "-f" &&
           arguments[2] == name.toLocal8Bit();
}

QCoro::Task<QString> deleteLink(int index, QString name, qint64 pid, LinkPaths paths)
{
    const std::optional<LinkInfo> link = findLink(index);
    if (link && link->name == name) {
        // The kernel answers a deletion only once the link and its routes are gone, tens of
        // milliseconds and more: it waits aside, so the daemon goes on answering meanwhile.
        QFuture<int> deleted = QtConcurrent::run([index] {
            NetlinkSocket socket(NETLINK_ROUTE);
            nl_msg *message = nlmsg_alloc_simple(RTM_DELLINK, 0);
            ifinfomsg header{};
            header.ifi_index = index;
            nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO);
            return socket.request(message);
        });
        const int result = co_await deleted;
        if (result != 0 && result != -ENODEV)
            co_return QStringLiteral("cannot delete interface %1: %2").arg(name, errnoText(result));
    }
    // wireguard-go ends when its device goes, and takes its socket with it.
    const bool ours = isOurWireguardGo(pid, name);
    for (int attempt = 0; ours && attempt < 300 && !processGone(pid); ++attempt)
        co_await pause(10ms);
    if (ours && !processGone(pid))
        kill(pid_t(pid), SIGTERM);
    // A socket left by a killed wireguard-go would stop the next one from binding.
    if (!findLink(name) && (ours || pid == 0 || processGone(pid)))
        QFile::remove(paths.socketFor(name));
    co_return QString();
}

} // namespace lumivane::tunneld
