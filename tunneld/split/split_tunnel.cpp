/*
 * Lets chosen programs bypass the tunnel by naming their cgroups in an nftables table, which works
 * together with a policy rule for a mark. Programs get there in two ways: excludeProcess moves a
 * process into a per-user cgroup, while scan finds the systemd scopes of listed applications and
 * leaves them where they are. applyMembers sends both sets to nftables. bringUp or adopt has to
 * fill m_active before anything is excluded, and takeDown undoes it. Cgroups and rules are entered
 * in m_active and saved before they are made, so that a restarted daemon can read what to remove.
 */
#include "split/split_tunnel.h"

#include "split/cgroup_tree.h"
#include "system/nft_commands.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSplit, "lumivane.tunneld.split")

namespace lumivane::tunneld {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kExcludedName = "lumivane-excluded";
// Origins of moved processes kept at most; a process beyond goes back to the top when it ends.
constexpr int kMaxOrigins = 4096;
// How often (in scans) the rule's place ahead of the tunnel's is checked.
constexpr int kRuleCheckEvery = 4;

std::string str(const QString &text)
{
    return text.toStdString();
}

// A value of another type gives an empty string here, where get<std::string>() would throw and
// make fromJson refuse the whole record.
QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

QString errnoString(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// A descriptor that stays this process's while it lives, whatever pid it once had.
int openPid(qint64 pid)
{
    // Negative on failure; otherwise the caller owns the descriptor and has to close it.
    return int(syscall(SYS_pidfd_open, pid_t(pid), 0));
}

bool pidAlive(int pidfd)
{
    // With a timeout of 0 poll answers at once: 0 means still running, while 1 (ended) and -1
    // (poll failed) both count as not alive.
    pollfd entry{pidfd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0; // readable once the process has ended
}

} // namespace

// JSON keys are strings, so uids and pids are written in decimal and fromJson parses them back.
// Families are stored as 4 or 6 instead of the AF_ constants. A rule's kind is not stored:
// fromJson sets MainForMark, the kind bringUp adds.
QByteArray SplitRecord::toJson() const
{
    Json rulesJson = Json::array();
    for (const OurRule &rule : rules)
        rulesJson.push_back({{"family", rule.family == AF_INET6 ? 6 : 4}, {"mark", rule.mark}});
    Json tunnelDnsJson = Json::array(), networkDnsJson = Json::array();
    for (const QHostAddress &address : tunnelDns)
        tunnelDnsJson.push_back(str(address.toString()));
    for (const QHostAddress &address : networkDns)
        networkDnsJson.push_back(str(address.toString()));
    Json appsJson = Json::object();
    for (auto it = apps.begin(); it != apps.end(); ++it) {
        Json ids = Json::array();
        for (const QString &id : it.value())
            ids.push_back(str(id));
        appsJson[std::to_string(it.key())] = ids;
    }
    Json originsJson = Json::object();
    for (auto it = origins.begin(); it != origins.end(); ++it)
        originsJson[std::to_string(it.key())] = str(it.value());
    Json users = Json::array();
    for (const QString &folder : userCgroups)
        users.push_back(str(folder));
    const Json object = {{"interface", str(interfaceName)}, {"mark", mark},          {"cgroup", str(cgroup)},
                         {"madeCgroup", madeCgroup},         {"userCgroups", users}, {"table", tableHandle},
                         {"rules", rulesJson},               {"tunnelDns", tunnelDnsJson}, {"networkDns", networkDnsJson},
                         {"apps", appsJson},                 {"origins", originsJson}};
    return QByteArray::fromStdString(object.dump());
}

std::optional<SplitRecord> SplitRecord::fromJson(const QByteArray &json)
{
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object, so broken JSON and JSON of another shape leave by the same return.
    const Json object = Json::parse(json.toStdString(), nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    SplitRecord record;
    // A missing key takes its default, so a shorter record still reads. A number or flag of the
    // wrong type throws, as does a uid or pid that stoul or stoll cannot read, and then the whole
    // record is refused instead of being half taken over.
    try {
        record.interfaceName = text(object.value("interface", Json()));
        record.mark = object.value("mark", 0u);
        record.cgroup = text(object.value("cgroup", Json()));
        record.madeCgroup = object.value("madeCgroup", false);
        for (const Json &folder : object.value("userCgroups", Json::array()))
            record.userCgroups << text(folder);
        record.tableHandle = object.value("table", qint64(0));
        for (const Json &rule : object.value("rules", Json::array()))
            record.rules.append({rule.value("family", 4) == 6 ? AF_INET6 : AF_INET, RuleKind::MainForMark, rule.value("mark", 0u)});
        for (const Json &address : object.value("tunnelDns", Json::array()))
            record.tunnelDns.append(QHostAddress(text(address)));
        for (const Json &address : object.value("networkDns", Json::array()))
            record.networkDns.append(QHostAddress(text(address)));
        // items() refers to the object it walks, so both objects are kept in named variables that
        // outlive the loops.
        const Json apps = object.value("apps", Json::object());
        const Json origins = object.value("origins", Json::object());
        for (const auto &[uid, ids] : apps.items()) {
            QStringList list;
            for (const Json &id : ids)
                list << text(id);
            record.apps.insert(uid_t(std::stoul(uid)), list);
        }
        for (const auto &[pid, origin] : origins.items())
            record.origins.insert(std::stoll(pid), text(origin));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Only folders inside the excluded cgroup are ever removed or emptied.
    const QString inside = QDir::cleanPath(record.cgroup) + u'/';
    for (const QString &folder : std::as_const(record.userCgroups)) {
        if (record.cgroup.isEmpty() || !QDir::cleanPath(folder).startsWith(inside) || folder.contains(QLatin1String("..")))
            return std::nullopt;
    }
    return record;
}

// Options left empty are derived from the mount, so the mount is settled first. Without a usable
// mount the object still works, but bringUp does nothing and requests are refused with
// m_unavailable as the reason. The timer is only connected here; follow() starts it.
SplitTunnel::SplitTunnel(SplitOptions options) : m_options(std::move(options))
{
    m_mount = m_options.cgroupMount.isEmpty() ? findCgroup2Mount().value_or(QString()) : m_options.cgroupMount;
    if (m_options.excludedCgroup.isEmpty() && !m_mount.isEmpty())
        m_options.excludedCgroup = QDir(m_mount).filePath(QString::fromLatin1(kExcludedName));
    if (m_options.userRoot.isEmpty())
        m_options.userRoot = m_mount;
    if (m_mount.isEmpty())
        m_unavailable = QStringLiteral("no cgroup v2 hierarchy is mounted: applications cannot be left outside the tunnel");
    else if (nftCgroupPath(m_options.excludedCgroup).isEmpty() || cgroupLevel(m_mount, m_options.excludedCgroup) <= 0)
        m_unavailable = QStringLiteral("cgroup v2 is mounted at %1, where nftables cannot name its cgroups: "
                                       "applications cannot be left outside the tunnel")
                            .arg(m_mount);
    m_scanTimer.setInterval(m_options.scanInterval);
    QObject::connect(&m_scanTimer, &QTimer::timeout, &m_scanTimer, [this] { scan(); });
}

QByteArray SplitTunnel::recordJson() const
{
    if (!m_active)
        return {};
    // The live application lists are in m_apps, which setApps changes even with no tunnel up. They
    // replace the copy in m_active each time the record is written.
    SplitRecord record = *m_active;
    record.apps = m_apps;
    return record.toJson();
}

// The recorder takes no argument and reads the state back through recordJson(), so m_active has to
// be changed before this is called. With no recorder set, saving counts as done.
QString SplitTunnel::save()
{
    return m_record ? m_record() : QString();
}

// An early return with an error leaves m_active filled, so that takeDown can undo the steps
// already taken. The order matters: table first, then the rules, then follow(), because
// applyMembers does nothing while the table handle is 0.
QString SplitTunnel::bringUp(const QString &interfaceName, quint32 tunnelMark, const QList<QHostAddress> &tunnelDns)
{
    if (!available())
        return {}; // the tunnel works without; the reason was logged at start
    // Cgroups kept from the tunnel this one replaces are taken over with their processes.
    SplitRecord record = m_active.value_or(SplitRecord{});
    // The table and rules belong to one tunnel and start afresh, while the cgroups, the madeCgroup
    // flag and the origins stay: without them takeDown could not send the processes back.
    record.tableHandle = 0;
    record.rules.clear();
    record.networkDns.clear();
    record.interfaceName = interfaceName;
    record.mark = SplitRules::markFor(tunnelMark);
    if (record.cgroup.isEmpty())
        record.cgroup = m_options.excludedCgroup;
    record.tunnelDns = tunnelDns;
    // The network's resolvers are still what resolv.conf names: the tunnel's DNS comes after.
    QFile resolv(QStringLiteral("/etc/resolv.conf"));
    if (resolv.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : resolv.readAll().split('\n')) {
            // simplified() folds tabs and repeated spaces, so a line with several blanks after
            // "nameserver" still has the address as its second word. Addresses that are also the
            // tunnel's DNS are left out, and a file that cannot be opened leaves the list empty.
            const QList<QByteArray> words = line.simplified().split(' ');
            QHostAddress address;
            if (words.size() >= 2 && words[0] == "nameserver" && address.setAddress(QString::fromLatin1(words[1])) &&
                !tunnelDns.contains(address))
                record.networkDns.append(address);
        }
    }
    m_active = record;

    // The cgroup itself is made with the first process moved into it: a tunnel nobody excludes
    // anything from leaves the hierarchy alone.
    if (const QString error = save(); !error.isEmpty())
        return error;
    QString error;
    // Every table of our prefix is ours (as the firewall reset has it): one a lost record left goes.
    if (const std::optional<qint64> left = tableHandle(SplitRules::kFamily, SplitRules::kTable))
        deleteTableByHandle(SplitRules::kFamily, *left, nullptr);
    const std::optional<qint64> handle =
        addTableWithHandle(SplitRules::kFamily, SplitRules::kTable,
                           SplitRules::chainsText(interfaceName, record.mark, record.tunnelDns, record.networkDns), &error);
    if (!handle)
        return QStringLiteral("exclusions table: ") + error;
    // The handle is known only once the table exists, so it goes into the record with the save
    // that precedes the first rule.
    m_active->tableHandle = *handle;
    for (const int family : {AF_INET, AF_INET6}) {
        const OurRule rule{family, RuleKind::MainForMark, record.mark};
        // Entered and saved before the rule is added: a daemon killed in between leaves a record
        // that names one rule too many, not a rule that no record names.
        m_active->rules.append(rule);
        if (const QString saved = save(); !saved.isEmpty())
            return saved;
        // Added last and with no priority of its own, it comes ahead of the tunnel's rules.
        if (const QString failed = addRule(rule); !failed.isEmpty())
            return QStringLiteral("exclusions policy rule: ") + failed;
    }
    if (const QString saved = save(); !saved.isEmpty())
        return saved;
    follow();
    qCInfo(lcSplit).noquote() << "applications can be left outside the tunnel (cgroup" << record.cgroup << ")";
    return {};
}

// Makes nothing: it takes the recorded table, rules and cgroups as they stand and resumes the
// scans. The recorded application lists replace those held for the same users.
void SplitTunnel::adopt(const QByteArray &recorded)
{
    if (recorded.isEmpty())
        return;
    const std::optional<SplitRecord> record = SplitRecord::fromJson(recorded);
    if (!record) {
        qCWarning(lcSplit) << "the record of the exclusions does not read; they stay as they are until the tunnel stops";
        return;
    }
    m_active = record;
    for (auto it = record->apps.begin(); it != record->apps.end(); ++it)
        m_apps.insert(it.key(), it.value());
    follow();
}

void SplitTunnel::follow()
{
    // Forgetting what was applied makes the next non-empty member list count as a change, so it is
    // sent to a table that may be new. The per-user cgroups go in at once, and the direct scan()
    // adds the scopes without waiting for the timer.
    m_applied.clear();
    m_scopes.clear();
    applyMembers();
    // With the default interval of 250 ms, scan() runs at once as number 1 and the rule check
    // comes with number 4, after about 750 ms, then about once a second.
    m_scans = 0;
    m_scanTimer.start();
    scan();
}

QString SplitTunnel::emptyCgroup(const QString &directory, const SplitRecord &record)
{
    // The parent of the excluded cgroup takes the processes that have no usable origin, such as
    // children forked after the move, which have no entry of their own, or those whose old scope
    // has since been removed.
    const QString top = QFileInfo(record.cgroup).absolutePath();
    // Processes fork while they are moved: a few rounds until none is left.
    for (int round = 0; round < 8; ++round) {
        const QList<qint64> pids = cgroupProcesses(directory);
        if (pids.isEmpty())
            return {};
        for (const qint64 pid : pids) {
            const QString origin = record.origins.value(pid);
            const bool back = !origin.isEmpty() && QFileInfo(origin).isDir() && moveProcess(origin, pid).isEmpty();
            if (!back)
                moveProcess(top, pid);
        }
    }
    // Single moves may fail without being reported; what counts is whether the cgroup is empty at
    // the end.
    return cgroupProcesses(directory).isEmpty() ? QString() : QStringLiteral("processes are still in %1").arg(directory);
}

// The record in memory is preferred to the one passed in, which serves a daemon that has restarted
// and adopted nothing. Failures are collected instead of ending the work, so one stuck step does
// not keep the others from being undone.
QString SplitTunnel::takeDown(const QByteArray &recorded, bool keepMembers)
{
    std::optional<SplitRecord> record = m_active;
    if (!record && !recorded.isEmpty())
        record = SplitRecord::fromJson(recorded);
    m_scanTimer.stop();
    m_scopes.clear();
    m_applied.clear();
    if (!record) {
        m_active.reset();
        return recorded.isEmpty() ? QString() : QStringLiteral("the record of the exclusions does not read");
    }
    QStringList failures;
    for (const OurRule &rule : std::as_const(record->rules)) {
        if (const QString error = removeRule(rule); !error.isEmpty())
            failures << QStringLiteral("exclusions policy rule: ") + error;
    }
    if (record->tableHandle != 0) {
        QString error;
        // The name has to lead to the recorded handle still: a table made later under the same
        // name has another handle and is left alone. A table already gone counts as removed.
        if (tableHandle(SplitRules::kFamily, SplitRules::kTable) == record->tableHandle &&
            !deleteTableByHandle(SplitRules::kFamily, record->tableHandle, &error))
            failures << QStringLiteral("exclusions table: ") + error;
    }
    // Members are kept only when the rules and the table went without a failure; otherwise the
    // full removal below runs. The handle is zeroed so that applyMembers stays idle until the next
    // bringUp.
    if (keepMembers && failures.isEmpty()) {
        record->rules.clear();
        record->tableHandle = 0;
        m_active = record;
        return {};
    }
    // The parent comes last because a cgroup with child cgroups cannot be removed. One that was
    // there before this program is not in the list.
    QStringList folders = record->userCgroups;
    if (record->madeCgroup)
        folders << record->cgroup;
    for (const QString &folder : std::as_const(folders)) {
        // Folders are recorded before they are made, so a recorded one may not exist; that is no
        // failure.
        if (!QFileInfo(folder).isDir())
            continue;
        if (const QString error = emptyCgroup(folder, *record); !error.isEmpty()) {
            failures << error;
            continue;
        }
        // The kernel refuses to remove a cgroup that still holds processes, hence the emptying
        // first.
        if (rmdir(QFile::encodeName(folder).constData()) != 0)
            failures << QStringLiteral("cannot remove the cgroup %1: %2").arg(folder, errnoString(errno));
    }
    if (failures.isEmpty()) {
        m_active.reset();
    } else {
        // Kept, so that the next attempt knows all of it.
        m_active = record;
    }
    return failures.join(QStringLiteral("; "));
}

// Needs m_active. applyMembers reads the uid back out of this name, so the two have to change
// together.
QString SplitTunnel::userCgroup(uid_t uid) const
{
    return QDir(m_active->cgroup).filePath(QStringLiteral("user-%1").arg(uid));
}

// Can be called again at no harm: folders that exist are left, and recorded ones that have
// vanished are made again. EEXIST counts as success, as when the folder appears between the look
// and the mkdir.
QString SplitTunnel::ensureUserCgroup(uid_t uid)
{
    // The cgroup: written down as ours before it is made, and only when it is not there yet.
    if (!m_active->madeCgroup && !QFileInfo(m_active->cgroup).isDir()) {
        m_active->madeCgroup = true;
        if (const QString error = save(); !error.isEmpty())
            return error;
    }
    if (m_active->madeCgroup && !QFileInfo(m_active->cgroup).isDir() &&
        mkdir(QFile::encodeName(m_active->cgroup).constData(), 0755) != 0 && errno != EEXIST)
        return QStringLiteral("cannot make the cgroup %1: %2").arg(m_active->cgroup, errnoString(errno));
    const QString folder = userCgroup(uid);
    if (m_active->userCgroups.contains(folder) && QFileInfo(folder).isDir())
        return {};
    if (!m_active->userCgroups.contains(folder)) {
        m_active->userCgroups.append(folder);
        if (const QString error = save(); !error.isEmpty())
            return error;
    }
    if (mkdir(QFile::encodeName(folder).constData(), 0755) != 0 && errno != EEXIST)
        return QStringLiteral("cannot make the cgroup %1: %2").arg(folder, errnoString(errno));
    // nftables resolves a cgroup path when the rules are loaded, so the folder has to exist by
    // now. Doing this before excludeProcess moves the process lets its traffic match from the
    // moment it arrives.
    applyMembers();
    return {};
}

DaemonError SplitTunnel::excludeProcess(uid_t requester, qint64 pid)
{
    if (!available())
        return {ErrorCode::Refused, m_unavailable};
    if (!m_active)
        return {ErrorCode::NotRunning, QStringLiteral("no tunnel is up: there is nothing to leave a process outside of")};
    // Written to cgroup.procs, 0 would mean the writing process itself, here the daemon, and 1 is
    // init.
    if (pid <= 1)
        return {ErrorCode::Refused, QStringLiteral("excludeProcess needs the number of a process")};
    const int pidfd = openPid(pid);
    if (pidfd < 0)
        return {ErrorCode::Refused, QStringLiteral("process %1 is not there").arg(pid)};
    const auto refuse = [pid, pidfd] {
        close(pidfd);
        return DaemonError{ErrorCode::NotPermitted,
                           QStringLiteral("process %1 is not yours: only your own processes can be left outside the tunnel").arg(pid)};
    };
    // The pid is held by the descriptor from here: the owner looked at is the process moved.
    const std::optional<uid_t> owner = processOwner(pid);
    if (!owner || *owner != requester)
        return refuse();
    if (const QString error = ensureUserCgroup(requester); !error.isEmpty()) {
        close(pidfd);
        return {ErrorCode::Internal, error};
    }
    // Has to be read before the move, after which it would name the excluded cgroup.
    const QString origin = processCgroup(m_mount, pid);
    // At the limit, entries of processes that have ended are dropped first. If 4096 are still
    // left, this process is moved without an origin and emptyCgroup later sends it to the top.
    if (m_active->origins.size() >= kMaxOrigins) {
        for (auto it = m_active->origins.begin(); it != m_active->origins.end();)
            it = QFileInfo::exists(QStringLiteral("/proc/%1").arg(it.key())) ? std::next(it) : m_active->origins.erase(it);
    }
    // A process that is already inside keeps its first origin; overwriting it would point back to
    // a folder that takeDown removes.
    if (!origin.isEmpty() && !origin.startsWith(m_active->cgroup) && m_active->origins.size() < kMaxOrigins) {
        m_active->origins.insert(pid, origin);
        save();
    }
    const QString moved = moveProcess(userCgroup(requester), pid);
    // Asked after the move on purpose: a process still running now has held its number all along,
    // so the pid that was checked and the pid that was moved are the same process.
    const bool alive = pidAlive(pidfd);
    close(pidfd);
    if (!moved.isEmpty())
        return {ErrorCode::Internal, moved};
    if (!alive)
        return {ErrorCode::Refused, QStringLiteral("process %1 ended").arg(pid)};
    qCInfo(lcSplit).noquote() << "process" << pid << "of uid" << requester << "is outside the tunnel";
    return {};
}

// Replaces the user's whole list; an empty one clears it. One bad ID refuses the request and
// leaves the earlier list in place. A valid list is stored even with no tunnel up or exclusions
// unavailable, though the latter still returns Refused.
DaemonError SplitTunnel::setApps(uid_t requester, const QStringList &desktopIds)
{
    if (desktopIds.size() > kMaxApps)
        return {ErrorCode::Refused, QStringLiteral("at most %1 applications can be left outside the tunnel").arg(kMaxApps)};
    QStringList ids;
    for (QString id : desktopIds) {
        // ".desktop" has 8 characters. It is cut before the checks, so "org.example.App" and
        // "org.example.App.desktop" become one entry.
        if (id.endsWith(QLatin1String(".desktop")))
            id.chop(8);
        if (id.isEmpty() || id.size() > kMaxIdLength || id.contains(u'/'))
            return {ErrorCode::Refused, QStringLiteral("not a desktop ID: %1").arg(id.left(40))};
        if (!ids.contains(id))
            ids << id;
    }
    if (ids.isEmpty())
        m_apps.remove(requester);
    else
        m_apps.insert(requester, ids);
    if (m_active) {
        save();
        scan();
    }
    return available() ? DaemonError() : DaemonError{ErrorCode::Refused, m_unavailable};
}

// The count comes from the last scan, so it can lag by one interval, and it is 0 after takeDown.
int SplitTunnel::coveredScopes(uid_t uid) const
{
    return int(m_scopes.value(uid).size());
}

int SplitTunnel::excludedProcesses(uid_t uid) const
{
    // Read from the cgroup at the time of the call. Processes in followed scopes are not counted,
    // as they stay in their own cgroups.
    return m_active ? int(cgroupProcesses(userCgroup(uid)).size()) : 0;
}

void SplitTunnel::scan()
{
    if (!m_active)
        return;
    // Built anew each time, so scopes that have ended and applications taken off the list drop out
    // without being tracked.
    QHash<uid_t, QStringList> scopes;
    for (auto it = m_apps.begin(); it != m_apps.end(); ++it) {
        const QDir slice(userAppSlice(m_options.userRoot, it.key()));
        for (const QString &unit : slice.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString &id : it.value()) {
                if (scopeBelongsTo(unit, id)) {
                    scopes[it.key()] << slice.filePath(unit);
                    // One match is enough: a scope that fits two IDs would otherwise be listed
                    // twice.
                    break;
                }
            }
        }
    }
    m_scopes = scopes;
    applyMembers();
    if (++m_scans % kRuleCheckEvery == 0)
        keepRuleFirst();
}

// Sends the complete set, not a difference, and does so only when it differs from the last set
// accepted. Most timer ticks thus need no nftables call.
void SplitTunnel::applyMembers()
{
    if (!m_active || m_active->tableHandle == 0)
        return;
    QList<ExcludedCgroup> members;
    // Sockets are matched by their cgroup and by their owner: a set-uid program started inside
    // (sudo from an excluded terminal) is another user's, and its traffic stays in the tunnel.
    const auto add = [this, &members](const QString &folder, uid_t uid) {
        members.append({nftCgroupPath(folder), cgroupLevel(m_mount, folder), uid});
    };
    for (const QString &folder : std::as_const(m_active->userCgroups)) {
        bool ok = false;
        // Skips the 5 characters of "user-": "user-1000" gives 1000. A name whose rest is not a
        // number is passed over.
        const uid_t uid = QFileInfo(folder).fileName().mid(5).toUInt(&ok);
        if (ok && QFileInfo(folder).isDir())
            add(folder, uid);
    }
    for (auto it = m_scopes.begin(); it != m_scopes.end(); ++it) {
        for (const QString &folder : it.value())
            add(folder, it.key());
    }
    if (members == m_applied)
        return;
    const NftResult result = runNftCommands(SplitRules::membersText(m_active->mark, members));
    if (!result.ok) {
        // A scope that ended between the look and the change: the next scan tries again.
        qCDebug(lcSplit).noquote() << "could not change the excluded cgroups:" << result.error;
        return;
    }
    if (members.size() != m_applied.size())
        qCInfo(lcSplit).noquote() << members.size() << "cgroup(s) outside the tunnel";
    // Set only after success, so a refused change still differs at the next scan and is sent
    // again.
    m_applied = members;
}

// First half of a pair with restoreRule, to be called around the tunnel's own re-adding of rules.
// The entry stays in m_active, which is how restoreRule knows what to put back.
void SplitTunnel::withdrawRule(int family)
{
    if (!m_active)
        return;
    for (const OurRule &rule : std::as_const(m_active->rules)) {
        if (rule.family == family)
            removeRule(rule);
    }
}

void SplitTunnel::restoreRule(int family)
{
    if (!m_active)
        return;
    for (const OurRule &rule : std::as_const(m_active->rules)) {
        if (rule.family != family)
            continue;
        if (const QString error = addRule(rule); !error.isEmpty())
            qCWarning(lcSplit).noquote() << "could not put the exclusions' policy rule back:" << error;
    }
}

// Needs m_active, which scan has checked. Lower priorities are looked at first. With ours at 100
// and the tunnel's at 101 and 102 nothing happens; if one of the tunnel's comes back at 99, then
// 99 <= 100 marks ours as behind and it is removed and added again. A missing rule of ours counts
// as behind, a missing one of the tunnel's is ignored.
void SplitTunnel::keepRuleFirst()
{
    // Another program's rules may come and go, and ours for the tunnel are put back ahead of all
    // when they were removed: ours for the mark must stay ahead of them.
    for (const OurRule &rule : std::as_const(m_active->rules)) {
        const std::optional<quint32> priority = rulePriority(rule);
        bool behind = !priority;
        for (const RuleKind kind : {RuleKind::LookupTunnelTable, RuleKind::SuppressMainDefault}) {
            const std::optional<quint32> tunnel = rulePriority({rule.family, kind, SplitRules::tunnelMarkOf(rule.mark)});
            if (priority && tunnel && *tunnel <= *priority)
                behind = true;
        }
        if (!behind)
            continue;
        removeRule(rule);
        if (const QString error = addRule(rule); !error.isEmpty())
            qCWarning(lcSplit).noquote() << "could not put the exclusions' policy rule back:" << error;
    }
}

} // namespace lumivane::tunneld
