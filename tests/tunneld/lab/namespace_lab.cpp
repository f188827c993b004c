/*
 * Builds a small network out of namespaces and drives it with command-line tools (ip, wg, nsenter,
 * nft, ping). setUp() writes keys and configuration files to a temporary directory, creates the
 * links, records a baseline and starts the node. A test then starts its processes with the
 * function from enterClient(), disturbs or watches the link, and asks leftovers() to compare the
 * client's side with the baseline. Methods that return a QString report failure through it: empty
 * means success, and the first problem is passed up to the caller.
 */
#include "namespace_lab.h"

#include "daemon_fixture.h"
#include "lab_common.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QFile>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kIp = QStringLiteral("ip");
const QString kTunnelNet = QStringLiteral("10.66.0"); // kTunnelDns is its .1
const QString kTunnelNet6 = QStringLiteral("fd66::");
// Where resolvconf writes in a lab's private /run (the same file as its /etc/resolv.conf).
constexpr const char *kPrivateResolvDir = "/run/lumivane-lab";
constexpr const char *kPrivateResolvConf = "/run/lumivane-lab/resolv.conf";

// Drops the newline that the tools end their output with, so that a key or an error text fits
// inside a line.
QString trimmed(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).trimmed();
}

} // namespace

// The work is split in two. This part runs in the parent, where allocating and writing files is
// allowed, and prepares the paths as encoded bytes. The returned function owns copies of them and
// merely reads their pointers in the child. The files to be bound must lie outside /run, because
// the child covers that directory before it binds them.
std::function<void()> enterNamespaces(const QString &netnsPath, const QString &joinMounts, const QString &resolvConf,
                                      const QString &hosts)
{
    const QByteArray netns = QFile::encodeName(netnsPath);
    const QByteArray mounts = QFile::encodeName(joinMounts);
    const QByteArray resolv = QFile::encodeName(resolvConf);
    const QByteArray hostsFile = QFile::encodeName(hosts);
    // openresolv backs the original up as "<its resolv.conf>.bak": with /etc/resolv.conf that is
    // the machine's one file, shared by every lab running at the same time, and a stop restores
    // whatever another lab saved there. A resolvconf.conf of the lab's own (beside our copy, or made
    // here) moves its file, and so its backup, into the private /run.
    QByteArray resolvconfConf;
    // A bind mount needs an existing target, so on a machine without /etc/resolvconf.conf there is
    // nothing to cover and the redirection is left out.
    if (!resolvConf.isEmpty() && QFile::exists(QStringLiteral("/etc/resolvconf.conf"))) {
        const QString sibling = QFileInfo(resolvConf).dir().filePath(QStringLiteral("resolvconf.conf"));
        // Used when no resolvconf.conf lies beside the copy. It leaves scope at the end of this
        // block, which flushes and closes it before the returned function can run. If it cannot be
        // written, resolvconfConf stays empty and the child skips the redirection.
        QFile made(resolvConf + QStringLiteral(".resolvconf.conf"));
        if (QFile::exists(sibling))
            resolvconfConf = QFile::encodeName(sibling);
        else if (made.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                 made.write(QByteArray("resolv_conf=") + kPrivateResolvConf + '\n') > 0)
            resolvconfConf = QFile::encodeName(made.fileName());
    }
    // Runs in the child between fork and exec: raw system calls only, _exit on any failure.
    return [netns, mounts, resolv, hostsFile, resolvconfConf] {
        // The namespace file is opened before the mounts below: a path such as /run/netns/<name>
        // is out of reach once the tmpfs covers /run. The exit statuses from 120 to 128 tell which
        // step failed.
        const int netFd = open(netns.constData(), O_RDONLY | O_CLOEXEC);
        if (netFd < 0 || setns(netFd, CLONE_NEWNET) != 0)
            _exit(120);
        close(netFd);
        if (!mounts.isEmpty()) {
            // The joined mount namespace keeps the /run and the bound files it already has, so the
            // function returns here and resolv and hostsFile go unused.
            const int mntFd = open(mounts.constData(), O_RDONLY | O_CLOEXEC);
            if (mntFd < 0 || setns(mntFd, CLONE_NEWNS) != 0)
                _exit(121);
            close(mntFd);
            return;
        }
        if (unshare(CLONE_NEWNS) != 0)
            _exit(122);
        // A new mount namespace can still share mount events with the one it was copied from.
        // Without this recursive switch to private, the tmpfs and the bind mounts below could show
        // up on the machine itself, so it has to come first.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(123);
        // wireguard-go's sockets, resolvconf's state and the daemon's files stay in here.
        if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            _exit(124);
        if (!resolv.isEmpty() && mount(resolv.constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(125);
        if (!hostsFile.isEmpty() && mount(hostsFile.constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(126);
        if (!resolvconfConf.isEmpty()) {
            // The result is not checked because a missing directory makes the open() below fail.
            // That open() creates the empty file which the bind mount needs as its target.
            mkdir(kPrivateResolvDir, 0755);
            const int fd = open(kPrivateResolvConf, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                _exit(127);
            close(fd);
            // resolvconfConf is set only when a resolv.conf copy was given, so resolv is a real
            // path here. Binding the copy a second time makes the private path and
            // /etc/resolv.conf one file: what is written in place to either shows in both, and in
            // the test's own copy.
            if (mount(resolv.constData(), kPrivateResolvConf, nullptr, MS_BIND, nullptr) != 0 ||
                mount(resolvconfConf.constData(), "/etc/resolvconf.conf", nullptr, MS_BIND, nullptr) != 0)
                _exit(128);
        }
    };
}

// Starts the process, then retries `wg set` until it succeeds. Exec keeps the pid of the forked
// child and -f keeps wireguard-go in the foreground, so processId() stays the right target for
// nsenter.
QString startWireguardGo(QProcess &process, const QString &netnsPath, const QString &interface, const QStringList &settings,
                         const QString &joinMounts)
{
    process.setChildProcessModifier(enterNamespaces(netnsPath, joinMounts));
    process.start(QStringLiteral("wireguard-go"), {QStringLiteral("-f"), interface});
    if (!process.waitForStarted(5000))
        return QStringLiteral("wireguard-go did not start for ") + interface;
    // Both namespaces are entered: -n for the interface, and -m because the control socket lies in
    // the private /run, which cannot be seen from outside.
    const QStringList command = QStringList{QStringLiteral("-t"), QString::number(process.processId()), QStringLiteral("-m"),
                                            QStringLiteral("-n"), QStringLiteral("wg"), QStringLiteral("set"), interface} +
                                settings;
    // 100 attempts with pauses of 50 ms give it about 5 seconds, plus the time the tools take.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (runTool(QStringLiteral("nsenter"), command).exitCode == 0)
            return {};
        QTest::qWait(50); // its control socket appears shortly after start
    }
    // This text is what wireguard-go printed, not the error of wg. Its error output is included
    // when the caller has merged the channels, as NamespaceLab does.
    return QStringLiteral("could not configure the wireguard-go of %1: %2").arg(interface, QString::fromUtf8(process.readAll()));
}

QList<qint64> processesInNamespace(const QString &netns, const QString &command)
{
    QList<qint64> found;
    struct stat info
    {};
    // A namespace that does not exist gives the same empty list as one without processes.
    if (stat(QFile::encodeName(QStringLiteral("/run/netns/") + netns).constData(), &info) != 0)
        return found;
    // The name under /run/netns is a mount of the namespace itself, so its inode is the number the
    // kernel shows in /proc/<pid>/ns/net: inode 4026532281 is matched as "net:[4026532281]".
    const QByteArray wanted = "net:[" + QByteArray::number(quint64(info.st_ino)) + "]";
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == QCoreApplication::applicationPid())
            continue;
        // readlink() adds no terminator, so the length n is used below. The longest link, "net:["
        // with 20 digits and "]", takes 26 bytes. A process that ends during the scan makes
        // readlink() fail and is skipped.
        char target[64] = {};
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/ns/net").arg(pid));
        const ssize_t n = readlink(link.constData(), target, sizeof target - 1);
        if (n <= 0 || QByteArray(target, n) != wanted)
            continue;
        if (!command.isEmpty()) {
            // The kernel cuts comm to 15 characters, so a longer `command` would match nothing;
            // "wireguard-go" has 12.
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != command.toUtf8())
                continue;
        }
        found.append(pid);
    }
    return found;
}

QByteArray policyRules(const QString &netns, int family)
{
    return runTool(kIp, {QStringLiteral("-n"), netns, QStringLiteral("-%1").arg(family), QStringLiteral("rule"), QStringLiteral("show")})
        .out;
}

// Goes through all the checks instead of stopping at the first hit, so one message names
// everything found. The rules are compared as exact text, which means that a rule missing from the
// baseline counts as well as one added.
QString tunnelLeftovers(const QString &netns, const NamespaceBaseline &before)
{
    QStringList left;
    if (runTool(kIp, {QStringLiteral("-n"), netns, QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("wg0")}).exitCode == 0)
        left << QStringLiteral("interface wg0");
    if (policyRules(netns, 4) != before.rules4)
        left << QStringLiteral("IPv4 policy rules");
    if (policyRules(netns, 6) != before.rules6)
        left << QStringLiteral("IPv6 policy rules");
    const ToolRun tables = runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), netns, QStringLiteral("nft"),
                                         QStringLiteral("list"), QStringLiteral("tables")});
    // A listing that fails counts as a leftover too, since it cannot show that the tables are
    // gone.
    if (tables.exitCode != 0 || tables.out.contains("lumivane") || tables.out.contains("wg-quick"))
        left << QStringLiteral("nft table: ") + QString::fromUtf8(tables.out).simplified();
    QFile resolv(before.resolvConfPath);
    // Compared byte for byte; a file that cannot be read is reported as changed.
    if (!resolv.open(QIODevice::ReadOnly) || resolv.readAll() != before.resolvConf)
        left << QStringLiteral("resolv.conf entry");
    for (const qint64 pid : processesInNamespace(netns, QStringLiteral("wireguard-go")))
        left << QStringLiteral("wireguard-go process %1").arg(pid);
    return left.join(QStringLiteral(", "));
}

// The process id keeps labs running at the same time apart. Interface names on Linux are limited
// to 15 characters: with the id 4194304 the longest name here, "lvc4194304v", has 11. The names
// are built from m_suffix, so it must stay declared before them.
NamespaceLab::NamespaceLab()
    : m_suffix(QString::number(QCoreApplication::applicationPid())),
      m_client(QStringLiteral("lvc") + m_suffix),
      m_node(QStringLiteral("lvn") + m_suffix),
      m_vethClient(m_client + u'v'),
      m_vethNode(m_node + u'v')
{
    // startWireguardGo() quotes this process's output in its error, and merging the channels
    // brings the error stream into it.
    m_nodeWireguard.setProcessChannelMode(QProcess::MergedChannels);
    m_traffic.setProcessChannelMode(QProcess::MergedChannels);
    // The pings run for as long as a test likes; the null device keeps their output from piling up
    // in the QProcess buffer.
    m_traffic.setStandardOutputFile(QProcess::nullDevice());
}

NamespaceLab::~NamespaceLab()
{
    tearDown();
}

// What the lab needs from the machine is checked before anything is created, so a failure there
// leaves no namespace behind. The files come next, then the links, the baseline and the node, each
// relying on the ones before.
QString NamespaceLab::setUp()
{
    if (!m_dir.isValid())
        return QStringLiteral("no temporary directory");
    for (const QString &tool : {QStringLiteral("wireguard-go"), QStringLiteral("wg"),
                                QStringLiteral("nsenter"), QStringLiteral("ping")}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool + QStringLiteral(" is not installed (scripts/setup-deps)");
    }
    if (!QFile::exists(QStringLiteral("/dev/net/tun")))
        return QStringLiteral("/dev/net/tun is missing: wireguard-go cannot run");

    // `wg pubkey` derives the public key from the private one on its standard input. Success is
    // judged by both texts being non-empty, not by the exit codes.
    auto genkey = [](QString *privateKey, QString *publicKey) {
        *privateKey = trimmed(runTool(QStringLiteral("wg"), {QStringLiteral("genkey")}).out);
        *publicKey = trimmed(runTool(QStringLiteral("wg"), {QStringLiteral("pubkey")}, privateKey->toLatin1() + '\n').out);
        return !privateKey->isEmpty() && !publicKey->isEmpty();
    };
    if (!genkey(&m_clientPrivate, &m_clientPublic) || !genkey(&m_nodePrivate, &m_nodePublic))
        return QStringLiteral("wg genkey failed");

    // The nameserver lies outside the lab's own networks, so it cannot be mistaken for the
    // tunnel's DNS server. leftovers() later expects exactly these bytes in the file.
    m_baseline.resolvConfPath = resolvConfPath();
    m_baseline.resolvConf = "nameserver 10.99.0.53\n";
    QFile resolv(resolvConfPath());
    if (!resolv.open(QIODevice::WriteOnly) || resolv.write(m_baseline.resolvConf) < 0)
        return QStringLiteral("cannot write resolv.conf copy");
    resolv.close();
    // enterNamespaces() looks for a file of this name beside the resolv.conf copy and prefers it
    // to making one.
    QFile resolvconfConf(m_dir.filePath(QStringLiteral("resolvconf.conf")));
    if (!resolvconfConf.open(QIODevice::WriteOnly) ||
        resolvconfConf.write(QByteArray("resolv_conf=") + kPrivateResolvConf + '\n') < 0)
        return QStringLiteral("cannot write resolvconf.conf");
    resolvconfConf.close();

    const QString &vethClient = m_vethClient;
    const QString &vethNode = m_vethNode;
    // Set before the first step, so that tearDown() also cleans up after a setup that failed
    // halfway.
    m_created = true;
    // Both namespaces must exist before the veth pair, whose ends are created directly inside
    // them. Loopback starts out down in a new namespace and has to be brought up too.
    const QList<QStringList> steps = {
        {QStringLiteral("netns"), QStringLiteral("add"), m_client},
        {QStringLiteral("netns"), QStringLiteral("add"), m_node},
        {QStringLiteral("link"), QStringLiteral("add"), vethClient, QStringLiteral("netns"), m_client, QStringLiteral("type"),
         QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), vethNode, QStringLiteral("netns"), m_node},
        {QStringLiteral("-n"), m_client, QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("192.0.2.1/24"),
         QStringLiteral("dev"), vethClient},
        {QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"), kNodeAddress + QStringLiteral("/24"),
         QStringLiteral("dev"), vethNode},
        {QStringLiteral("-n"), m_client, QStringLiteral("link"), QStringLiteral("set"), vethClient, QStringLiteral("up")},
        {QStringLiteral("-n"), m_node, QStringLiteral("link"), QStringLiteral("set"), vethNode, QStringLiteral("up")},
        {QStringLiteral("-n"), m_client, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
         QStringLiteral("up")},
        {QStringLiteral("-n"), m_node, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
    };
    if (const QString problem = runIpSteps(steps); !problem.isEmpty())
        return problem;
    // Taken with the links ready and no tunnel up yet; a later reading could count a tunnel's own
    // rules as normal.
    m_baseline.rules4 = policyRules(m_client, 4);
    m_baseline.rules6 = policyRules(m_client, 6);

    // The file must exist before a client process starts: enterClient() always passes its path,
    // and binding a missing file would end the child with status 126.
    if (!setHosts({}))
        return QStringLiteral("cannot write the hosts file");
    return startNode();
}

// Also used to bring a killed node back. The wgn interface disappears together with its
// wireguard-go, so the addresses and the link state are set anew on each start. The keys are kept
// in the members, so the client's configuration stays valid.
QString NamespaceLab::startNode()
{
    const QString nodeKeyFile = m_dir.filePath(QStringLiteral("node.key"));
    QFile key(nodeKeyFile);
    if (!key.open(QIODevice::WriteOnly) || key.write(m_nodePrivate.toLatin1() + '\n') < 0)
        return QStringLiteral("cannot write node key");
    key.close();
    if (const QString problem = startWireguardGo(
            m_nodeWireguard, QStringLiteral("/run/netns/") + m_node, QStringLiteral("wgn"),
            {QStringLiteral("listen-port"), QString::number(kNodePort), QStringLiteral("private-key"), nodeKeyFile,
             QStringLiteral("peer"), m_clientPublic, QStringLiteral("allowed-ips"),
             kTunnelNet + QStringLiteral(".2/32,") + kTunnelNet6 + QStringLiteral("2/128")});
        !problem.isEmpty())
        return problem;
    QList<QStringList> steps{{QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"),
                              kTunnelNet + QStringLiteral(".1/24"), QStringLiteral("dev"), QStringLiteral("wgn")},
                             {QStringLiteral("-n"), m_node, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("wgn"),
                              QStringLiteral("up")}};
    // Set by addOutsideNetworks(), so that a restarted node regains its IPv6 address. nodad makes
    // the address usable at once, without waiting for duplicate address detection.
    if (m_tunnelIPv6)
        steps.append({QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"), kTunnelNet6 + QStringLiteral("1/64"),
                      QStringLiteral("dev"), QStringLiteral("wgn"), QStringLiteral("nodad")});
    return runIpSteps(steps);
}

QString NamespaceLab::veth(Side side) const
{
    return (side == Side::Client ? QStringLiteral("lvc") : QStringLiteral("lvn")) + m_suffix + u'v';
}

QString NamespaceLab::ip(Side side, const QStringList &arguments) const
{
    const ToolRun run = runTool(kIp, QStringList{QStringLiteral("-n"), side == Side::Client ? m_client : m_node} + arguments);
    return run.exitCode == 0 ? QString() : QStringLiteral("ip %1: %2").arg(arguments.join(u' '), trimmed(run.err));
}

// `lines` is appended as it is, so each entry has to bring its own newline.
bool NamespaceLab::setHosts(const QByteArray &lines) const
{
    // Written in place: the client's mount namespace has this very file bound over /etc/hosts.
    QFile hosts(hostsPath());
    return hosts.open(QIODevice::WriteOnly | QIODevice::Truncate) && hosts.write("127.0.0.1 localhost\n" + lines) >= 0;
}

// SIGKILL also ends a frozen process. The wait lets QProcess notice the end, so that state()
// becomes NotRunning, which restore() relies on to decide whether to start the node again.
void NamespaceLab::killNode()
{
    if (m_nodeWireguard.state() == QProcess::NotRunning)
        return;
    m_nodeWireguard.kill();
    m_nodeWireguard.waitForFinished(3000);
}

// The state check matters: processId() is 0 when nothing runs, and kill() with pid 0 would signal
// the test's whole process group. Thawing a node that is not frozen does nothing, so restore() and
// tearDown() call this without asking.
void NamespaceLab::freezeNode(bool frozen)
{
    if (m_nodeWireguard.state() != QProcess::NotRunning)
        kill(pid_t(m_nodeWireguard.processId()), frozen ? SIGSTOP : SIGCONT);
}

// The flush comes first because ip refuses to add an address that is already there. It takes away
// every address of the veth end, those from addOutsideNetworks() included, and just the first one
// is put back. A node that still runs is kept as it is.
QString NamespaceLab::restore()
{
    stopTraffic();
    freezeNode(false);
    for (const Side side : {Side::Client, Side::Node}) {
        const QString address = side == Side::Client ? QStringLiteral("192.0.2.1/24") : kNodeAddress + QStringLiteral("/24");
        for (const QStringList &step : QList<QStringList>{{QStringLiteral("addr"), QStringLiteral("flush"), QStringLiteral("dev"), veth(side)},
                                                          {QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), veth(side)},
                                                          {QStringLiteral("link"), QStringLiteral("set"), veth(side), QStringLiteral("up")}}) {
            if (const QString error = ip(side, step); !error.isEmpty())
                return error;
        }
    }
    if (!setHosts({}))
        return QStringLiteral("cannot write the hosts file");
    return m_nodeWireguard.state() == QProcess::NotRunning ? startNode() : QString();
}

void NamespaceLab::startTraffic()
{
    if (m_traffic.state() != QProcess::NotRunning)
        return;
    m_traffic.start(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("ping"), QStringLiteral("-n"),
                          QStringLiteral("-i"), QStringLiteral("0.2"), kTunnelNet + QStringLiteral(".1")});
    m_traffic.waitForStarted(5000);
}

void NamespaceLab::stopTraffic()
{
    if (m_traffic.state() == QProcess::NotRunning)
        return;
    // `ip netns exec` replaces itself with ping, so this kills the ping itself and not a parent of
    // it.
    m_traffic.kill();
    m_traffic.waitForFinished(3000);
}

QString NamespaceLab::clientConfig(const QString &endpoint) const
{
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2.2/32\nDNS = %2.1\n\n[Peer]\nPublicKey = %3\n"
                          "AllowedIPs = 0.0.0.0/0\nEndpoint = %4\nPersistentKeepalive = 25\n")
        .arg(m_clientPrivate, kTunnelNet, m_nodePublic, endpoint.isEmpty() ? kNodeEndpoint : endpoint);
}

QString NamespaceLab::clientConfig(const QString &addresses, const QString &allowedIps, const QString &dns) const
{
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\nDNS = %3\n\n[Peer]\nPublicKey = %4\n"
                          "AllowedIPs = %5\nEndpoint = %6\nPersistentKeepalive = 25\n")
        .arg(m_clientPrivate, addresses, dns, m_nodePublic, allowedIps, kNodeEndpoint);
}

// A joinMountsOf of 0 means a new mount namespace. Otherwise that process must still be alive when
// the child starts, because its /proc entry is opened only then.
std::function<void()> NamespaceLab::enterClient(qint64 joinMountsOf) const
{
    return enterNamespaces(QStringLiteral("/run/netns/") + m_client,
                           joinMountsOf ? QStringLiteral("/proc/%1/ns/mnt").arg(joinMountsOf) : QString(), resolvConfPath(),
                           hostsPath());
}

QList<qint64> NamespaceLab::clientProcesses(const QString &command) const
{
    return processesInNamespace(m_client, command);
}

bool NamespaceLab::pingThroughTunnel() const
{
    return runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("ping"), QStringLiteral("-c"),
                         QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("3"), kTunnelNet + QStringLiteral(".1")})
               .exitCode == 0;
}

bool NamespaceLab::ping(const QString &address) const
{
    return runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("ping"), QStringLiteral("-c"),
                         QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("3"), address})
               .exitCode == 0;
}

// Needs a running node, since it adds an address to wgn. It works once per lab: the addresses on
// the node's loopback outlast restore(), and ip refuses to add them again.
QString NamespaceLab::addOutsideNetworks()
{
    // The addresses come before the routes, because a gateway must be reachable on the link when
    // its route is added.
    const QByteArray client = "addr add 10.77.0.1/24 dev " + m_vethClient.toLatin1() +
                              "\n"
                              "addr add 2001:db8:77::1/64 dev " +
                              m_vethClient.toLatin1() +
                              " nodad\n"
                              "route add default via 192.0.2.2\n"
                              "route add default via inet6 2001:db8:77::2\n";
    // Holding the outside addresses on loopback makes the node their final destination, so no
    // forwarding is needed for packets to arrive.
    const QByteArray node = "addr add 10.77.0.2/24 dev " + m_vethNode.toLatin1() +
                            "\n"
                            "addr add 2001:db8:77::2/64 dev " +
                            m_vethNode.toLatin1() +
                            " nodad\n"
                            "addr add 198.51.100.1/32 dev lo\n"
                            "addr add 2001:db8:99::1/128 dev lo\n";
    const QByteArray counters = "table inet arrivals {\n"
                                " set link4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; }\n"
                                " set link6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; }\n"
                                " set tunnel4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; }\n"
                                " set tunnel6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; }\n"
                                " chain pre { type filter hook prerouting priority raw; policy accept;\n"
                                "  iifname \"" +
                                m_vethNode.toLatin1() +
                                "\" meta l4proto { tcp, udp } add @link4 { ip daddr . meta l4proto . th dport }\n"
                                "  iifname \"" +
                                m_vethNode.toLatin1() +
                                "\" meta l4proto { tcp, udp } add @link6 { ip6 daddr . meta l4proto . th dport }\n"
                                "  iifname \"wgn\" meta l4proto { tcp, udp } add @tunnel4 { ip daddr . meta l4proto . th dport }\n"
                                "  iifname \"wgn\" meta l4proto { tcp, udp } add @tunnel6 { ip6 daddr . meta l4proto . th dport }\n"
                                " }\n"
                                "}\n";
    m_tunnelIPv6 = true;
    const QByteArray nodeTunnel = "addr add " + kTunnelNet6.toLatin1() + "1/64 dev wgn nodad\n";
    const QList<std::pair<QStringList, QByteArray>> steps = {
        {{QStringLiteral("-n"), m_client, QStringLiteral("-batch"), QStringLiteral("-")}, client},
        {{QStringLiteral("-n"), m_node, QStringLiteral("-batch"), QStringLiteral("-")}, nodeTunnel},
        {{QStringLiteral("-n"), m_node, QStringLiteral("-batch"), QStringLiteral("-")}, node},
        {{QStringLiteral("netns"), QStringLiteral("exec"), m_node, QStringLiteral("nft"), QStringLiteral("-f"), QStringLiteral("-")},
         counters},
    };
    // Each input goes to the tool's standard input, which "-" names. The first failure ends the
    // loop and leaves the earlier steps in place.
    for (const auto &[arguments, input] : steps) {
        const ToolRun run = runTool(kIp, arguments, input);
        if (run.exitCode != 0)
            return QStringLiteral("ip %1: %2").arg(arguments.join(u' '), trimmed(run.err));
    }
    return {};
}

// The four names must match the sets made in addOutsideNetworks(); before that call the table does
// not exist and nft's error is returned.
QString NamespaceLab::clearArrivals() const
{
    const ToolRun run = runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_node, QStringLiteral("nft"),
                                      QStringLiteral("flush set inet arrivals link4; flush set inet arrivals link6; "
                                                     "flush set inet arrivals tunnel4; flush set inet arrivals tunnel6")});
    return run.exitCode == 0 ? QString() : trimmed(run.err);
}

// The set is picked by path and family, a colon marking IPv6. nft exits with an error when the
// element is absent, so false also covers a failed query, such as one made before
// addOutsideNetworks().
bool NamespaceLab::arrived(Via via, const QString &protocol, const QString &address, quint16 port) const
{
    const bool v6 = address.contains(u':');
    const QString set = via == Via::Tunnel ? (v6 ? QStringLiteral("tunnel6") : QStringLiteral("tunnel4"))
                        : v6               ? QStringLiteral("link6")
                                           : QStringLiteral("link4");
    const QString element = QStringLiteral("{ %1 . %2 . %3 }").arg(address, protocol).arg(port);
    return runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_node, QStringLiteral("nft"), QStringLiteral("get"),
                         QStringLiteral("element"), QStringLiteral("inet"), QStringLiteral("arrivals"), set, element})
               .exitCode == 0;
}

QString NamespaceLab::leftovers() const
{
    return tunnelLeftovers(m_client, m_baseline);
}

// The processes go before the namespaces: deleting a name does not end a namespace that a live
// process still uses, and its links would live on with it. Clearing m_created lets the destructor
// call this again after a test did.
void NamespaceLab::tearDown()
{
    stopTraffic();
    freezeNode(false);
    killNode();
    if (!m_created)
        return;
    // Whatever still lives in our namespaces was started by this test (daemon, wireguard-go).
    for (qint64 pid : clientProcesses())
        kill(pid_t(pid), SIGKILL);
    for (const QString &name : {m_client, m_node})
        runTool(kIp, {QStringLiteral("netns"), QStringLiteral("delete"), name});
    m_created = false;
}
