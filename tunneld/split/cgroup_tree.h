#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <sys/types.h>

// The kernel's cgroup v2 hierarchy as the exclusions use it: where it is mounted, how nft names a
// cgroup in it, which processes a cgroup holds and whose they are, and moving a process.
namespace lumivane::tunneld {

// nft names a cgroup by its path under this folder, whatever the machine mounts there.
inline constexpr const char *kNftCgroupBase = "/sys/fs/cgroup";

// The cgroup v2 mount point: the unified hierarchy at /sys/fs/cgroup, the hybrid layout's
// /sys/fs/cgroup/unified, or any other the mount table lists. None when there is no cgroup v2.
std::optional<QString> findCgroup2Mount(const QString &mountTable = QStringLiteral("/proc/self/mountinfo"));

// How nft's "socket cgroupv2" names the cgroup at `directory` (a path under kNftCgroupBase), and
// its level: how many folders below the hierarchy's root at `mount` it lies. Empty and -1 for a
// folder nft cannot name or that is not under `mount`.
QString nftCgroupPath(const QString &directory);
int cgroupLevel(const QString &mount, const QString &directory);

// The owner of a process when its real, effective, saved and file-system uids are all one; none
// for a process that is gone or that holds the uids of two users (a set-uid program).
std::optional<uid_t> processOwner(qint64 pid);
// The process's cgroup v2 folder under `mount`; empty when it cannot be read.
QString processCgroup(const QString &mount, qint64 pid);
QList<qint64> cgroupProcesses(const QString &directory);
// Writes the pid into the cgroup's cgroup.procs; empty, or why it failed.
QString moveProcess(const QString &directory, qint64 pid);

// Whether a systemd unit is the scope of an application started for that desktop ID (without
// ".desktop"), by the names desktops give them: app-<ID>-<random>.scope or
// app-<launcher>-<ID>-<random>.scope, the ID escaped as systemd escapes it ("-" as \x2d).
bool scopeBelongsTo(const QString &unitName, const QString &desktopId);
// The desktop ID as systemd writes it inside a unit name.
QString escapedDesktopId(const QString &desktopId);

// user.slice/user-<uid>.slice/user@<uid>.service/app.slice under `root`: where the user's
// systemd starts the scopes of the applications of a desktop session.
QString userAppSlice(const QString &root, uid_t uid);

} // namespace lumivane::tunneld
