/*
 * Builds a small network on one Linux machine for end-to-end tests: a client and a node network
 * namespace joined by a veth pair, with WireGuard, the node services, echo and probe on the node's
 * side, and the account backend and the tunnel daemon on the client's. setUp() has to come first,
 * since the other methods work on the processes, namespaces and baseline it leaves. Tests then
 * disturb the node, its name or the daemon and read the effect from addresses, rules and packet
 * counters. tearDown() takes it all down and also runs from the destructor.
 */
#include "connection_lab.h"

#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <sodium.h>

namespace lumivane::test {
namespace {

const QString kIp = QStringLiteral("ip");
constexpr auto kDevBackend = LUMIVANE_DEVBACKEND_PROGRAM;

QString trimmed(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).trimmed();
}

// `ip netns add` puts a handle for each named namespace into this folder; opening it is how a
// child process joins the namespace.
QString netnsPath(const QString &name)
{
    return QStringLiteral("/run/netns/") + name;
}

// A random secret of the given length in hex, so that a scan cannot meet it by chance.
QString randomHex(int bytes)
{
    // Two hex digits a byte: randomHex(20) gives 40 characters. libsodium must be initialised
    // first, which setUp() does before it makes any secret.
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), size_t(raw.size()));
    return QString::fromLatin1(raw.toHex());
}

} // namespace

// ---- BackendProcess ----

BackendProcess::BackendProcess()
{
    // Announcements are read from stdout line by line; error output mixed into them could break a
    // line apart.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

BackendProcess::~BackendProcess()
{
    stop();
}

// Starts the program and reads its announcements until the line "ready"; url() answers from what
// was collected on the way. The result is empty on success, otherwise a text with the output so
// far. `childSetup` runs in the child before the program is loaded, which is why it can move the
// program into other namespaces without touching the test's own process.
QString BackendProcess::start(const QStringList &arguments, std::function<void()> childSetup)
{
    m_process.setChildProcessModifier(std::move(childSetup));
    m_process.start(QString::fromLocal8Bit(kDevBackend), arguments);
    if (!m_process.waitForStarted(10000))
        return QStringLiteral("lumivane-devbackend did not start: ") + m_process.errorString();
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        // Lines already buffered are taken first, because waiting only reports new data. Each wait
        // is limited to what is left of the 20 seconds, and to at least 1 ms.
        if (m_process.canReadLine() || m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine();
                m_output += line;
                const QStringList words = trimmed(line).split(u' ');
                if (words.first() == u"ready")
                    return {};
                if (words.size() >= 2 && words[0].endsWith(u':'))
                    m_urls.insert(words[0].chopped(1), words[1]);
            }
        } else if (m_process.state() != QProcess::Running) {
            // The wait also fails when the program has ended; nothing more can come then, so the
            // rest of the time is not sat out.
            break;
        }
    }
    return QStringLiteral("lumivane-devbackend did not get ready: ") + QString::fromUtf8(output());
}

void BackendProcess::stop()
{
    // Makes a repeated call harmless: tearDown() stops the process, and the destructor does so
    // again.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QByteArray BackendProcess::output()
{
    // Adds what has arrived since the last call, so the result is the whole output each time.
    // Within one call stdout comes before stderr, whatever the order in which they were written.
    m_output += m_process.readAllStandardOutput();
    m_output += m_process.readAllStandardError();
    return m_output;
}

// ---- ConnectionLab ----

ConnectionLab::ConnectionLab() : ConnectionLab(Options{}) {}

// The process id keeps two runs on one machine apart. The names must stay short, because setUp()
// appends "v" to make interface names, which Linux limits to 15 characters: 6 letters, up to 7
// digits and the "v" make 14.
ConnectionLab::ConnectionLab(Options options)
    : m_client(QStringLiteral("lve2ec") + QString::number(QCoreApplication::applicationPid())),
      m_node(QStringLiteral("lve2en") + QString::number(QCoreApplication::applicationPid())), m_options(options)
{
    m_nodeWireguard.setProcessChannelMode(QProcess::MergedChannels);
    m_secondNodeWireguard.setProcessChannelMode(QProcess::MergedChannels);
}

ConnectionLab::~ConnectionLab()
{
    tearDown();
}

// Access is narrowed to the owner before the content is written, as most of these files hold
// secrets. The file is closed on return, so a process told to read it again finds the new content.
// An existing file is replaced under the same path.
bool ConnectionLab::writeFile(const QString &name, const QByteArray &content, QString *path)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(content) != content.size())
        return false;
    if (path)
        *path = file.fileName();
    return true;
}

// Builds from the bottom up: namespaces and link, the node's WireGuard, secrets, node services,
// account backend, client settings, daemon. The answer is empty on success, otherwise the first
// problem; whatever was made by then stays until tearDown().
QString ConnectionLab::setUp()
{
    if (!m_dir.isValid())
        return QStringLiteral("no temporary directory");
    // Answers 1 when the library was initialised before, so only a negative result is a failure.
    if (sodium_init() < 0)
        return QStringLiteral("libsodium could not be initialised");
    // Checked before anything is created, so that a machine without the tools is left as it was.
    for (const QString &tool : {QStringLiteral("wireguard-go"), QStringLiteral("wg"), QStringLiteral("wg-quick"),
                                QStringLiteral("nft"), QStringLiteral("openssl"), QStringLiteral("resolvconf")}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool + QStringLiteral(" is not installed (scripts/setup-deps)");
    }
    if (!QFile::exists(QStringLiteral("/dev/net/tun")))
        return QStringLiteral("/dev/net/tun is missing: wireguard-go cannot run");

    const QString vethClient = m_client + u'v';
    const QString vethNode = m_node + u'v';
    // Set before the first step: if the steps fail halfway, tearDown() must still delete a
    // namespace that was made. Deleting one that was not made merely fails, and that result is not
    // looked at.
    m_created = true;
    const QList<QStringList> steps = {
        {QStringLiteral("netns"), QStringLiteral("add"), m_client},
        {QStringLiteral("netns"), QStringLiteral("add"), m_node},
        {QStringLiteral("link"), QStringLiteral("add"), vethClient, QStringLiteral("netns"), m_client, QStringLiteral("type"),
         QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), vethNode, QStringLiteral("netns"), m_node},
        {QStringLiteral("-n"), m_client, QStringLiteral("addr"), QStringLiteral("add"), outsideAddress() + QStringLiteral("/24"),
         QStringLiteral("dev"), vethClient},
        {QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"), nodeAddress() + QStringLiteral("/24"),
         QStringLiteral("dev"), vethNode},
        // The echo and probe stand for the internet: reachable from the client through the node.
        {QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.99.0.1/32"),
         QStringLiteral("dev"), QStringLiteral("lo")},
        {QStringLiteral("-n"), m_client, QStringLiteral("link"), QStringLiteral("set"), vethClient, QStringLiteral("up")},
        {QStringLiteral("-n"), m_node, QStringLiteral("link"), QStringLiteral("set"), vethNode, QStringLiteral("up")},
        {QStringLiteral("-n"), m_client, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
         QStringLiteral("up")},
        {QStringLiteral("-n"), m_node, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
        {QStringLiteral("-n"), m_client, QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
         QStringLiteral("via"), nodeAddress()},
    };
    if (const QString problem = runIpSteps(steps); !problem.isEmpty())
        return problem;
    // Taken before the daemon runs, so that leftovers() can tell the rules that were there from
    // those a tunnel left behind.
    m_baseline.rules4 = policyRules(m_client, 4);
    m_baseline.rules6 = policyRules(m_client, 6);

    if (const QString problem = startNodeWireguard(m_nodeWireguard, QStringLiteral("wgn"), QStringLiteral("10.7.0.1/24"), 51820);
        !problem.isEmpty())
        return problem;
    // The second node's wireguard-go shares the first one's private /run, where both control
    // sockets then are for the node services.
    const QString nodeMounts = QStringLiteral("/proc/%1/ns/mnt").arg(m_nodeWireguard.processId());
    // The second node lives in the same network namespace as the first, with an address of its own
    // on the loopback device. They share one set of UDP ports, hence 51821 here and 51820 for the
    // first.
    if (m_options.secondNode) {
        const ToolRun added = runTool(kIp, {QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"),
                                            secondNodeAddress() + QStringLiteral("/32"), QStringLiteral("dev"), QStringLiteral("lo")});
        if (added.exitCode != 0)
            return QStringLiteral("ip addr add %1: %2").arg(secondNodeAddress(), trimmed(added.err));
        if (const QString problem = startNodeWireguard(m_secondNodeWireguard, QStringLiteral("wgm"), QStringLiteral("10.8.0.1/24"),
                                                       51821, nodeMounts);
            !problem.isEmpty())
            return problem;
    }

    // Secrets, each in a 0600 file of ours; the client gets them through its settings file.
    const QString nodeToken = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString fallbackToken = randomHex(20);
    const QString sharedPassword = randomHex(12);
    m_secrets = {nodeToken, fallbackToken, sharedPassword};
    QString nodeTokenFile, fallbackTokenFile;
    if (!writeFile(QStringLiteral("node-token"), nodeToken.toLatin1() + '\n', &nodeTokenFile) ||
        !writeFile(QStringLiteral("fallback-token"), fallbackToken.toLatin1() + '\n', &fallbackTokenFile))
        return QStringLiteral("cannot write the token files");

    QStringList nodeEndpoint;
    if (m_options.nodeByName) {
        for (const char *address : {"10.99.0.53/32", "198.51.100.5/32"}) {
            const ToolRun added = runTool(kIp, {QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"),
                                                QString::fromLatin1(address), QStringLiteral("dev"), QStringLiteral("lo")});
            if (added.exitCode != 0)
                return QStringLiteral("ip addr add %1: %2").arg(QString::fromLatin1(address), trimmed(added.err));
        }
        if (!writeFile(QStringLiteral("node-names"), "198.51.100.5 node-a.lumivane.test\n"))
            return QStringLiteral("cannot write the name server's hosts file");
        m_nameServer.setProcessChannelMode(QProcess::MergedChannels);
        m_nameServer.setChildProcessModifier(enterNamespaces(netnsPath(m_node)));
        // With no-resolv and no-hosts, only the node-names file answers. local-ttl=0 tells clients
        // not to keep an answer, so a move shows at the next lookup. Staying root matters: dnsmasq
        // otherwise changes to an unprivileged user, who could not read the 0600 file again later.
        m_nameServer.start(QStringLiteral("dnsmasq"),
                           {QStringLiteral("--keep-in-foreground"), QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"),
                            QStringLiteral("--listen-address=10.99.0.53"), QStringLiteral("--bind-interfaces"),
                            QStringLiteral("--user=root"), QStringLiteral("--group=root"), QStringLiteral("--local-ttl=0"),
                            QStringLiteral("--pid-file=") + m_dir.filePath(QStringLiteral("dnsmasq.pid")),
                            QStringLiteral("--addn-hosts=") + m_dir.filePath(QStringLiteral("node-names"))});
        if (!m_nameServer.waitForStarted(5000))
            return QStringLiteral("dnsmasq did not start (scripts/setup-deps installs dnsmasq-base)");
        nodeEndpoint = {QStringLiteral("--endpoint"), QStringLiteral("node-a.lumivane.test:51820")};
    }
    // Node, echo and probe in one process, beside the node's wireguard-go (its control socket is
    // in that process's private /run).
    if (const QString problem = m_nodeServices.start(
            QStringList{QStringLiteral("--node-listen"), nodeAddress(), QStringLiteral("--node-api-token-file"), nodeTokenFile,
             QStringLiteral("--wg-interface"), QStringLiteral("wgn"), QStringLiteral("--tunnel-network"),
             QStringLiteral("10.7.0.0/24"), QStringLiteral("--client-dns"), QStringLiteral("10.7.0.1"),
             QStringLiteral("--echo-listen"), QStringLiteral("10.99.0.1:8080"), QStringLiteral("--probe-listen"),
             QStringLiteral("10.99.0.1:8081"), QStringLiteral("--probe-size"), QStringLiteral("262144")} + nodeEndpoint,
            enterNamespaces(netnsPath(m_node), nodeMounts));
        !problem.isEmpty())
        return QStringLiteral("node services: ") + problem;
    // Uses the same token file, so the client needs a single node token for both nodes. Echo and
    // probe are left to the first process.
    if (m_options.secondNode) {
        if (const QString problem = m_secondNodeServices.start(
                {QStringLiteral("--node-listen"), secondNodeAddress(), QStringLiteral("--node-api-token-file"), nodeTokenFile,
                 QStringLiteral("--wg-interface"), QStringLiteral("wgm"), QStringLiteral("--tunnel-network"),
                 QStringLiteral("10.8.0.0/24"), QStringLiteral("--client-dns"), QStringLiteral("10.8.0.1")},
                enterNamespaces(netnsPath(m_node), nodeMounts));
            !problem.isEmpty())
            return QStringLiteral("second node services: ") + problem;
    }
    // Two locations, one a node; otherwise three generated ones on the first node.
    QStringList catalogue = {QStringLiteral("--generate"), QStringLiteral("3"), QStringLiteral("--node-domain"), nodeAddress()};
    if (m_options.secondNode) {
        // One id is used for the location, its sub server and the node: location(2, "France", ...)
        // gives "node-2". Both "ip_address" and "domain" hold the plain address, so reaching the
        // node takes no name lookup.
        const auto location = [](int id, const char *name, const char *city, const QString &node) {
            return nlohmann::ordered_json{
                {"id", id},
                {"image", "http://127.0.0.1:9/flag.svg"},
                {"name", name},
                {"platforms", {{"android", true}, {"ios", true}, {"macos", true}, {"windows", true}}},
                {"type", "free"},
                {"status", 1},
                {"created_at", "2024-05-01T10:20:30.000000Z"},
                {"sub_servers",
                 nlohmann::ordered_json::array({{{"id", id},
                                                 {"server_id", id},
                                                 {"name", city},
                                                 {"status", 1},
                                                 {"vps_server",
                                                  {{"id", id},
                                                   {"name", "node-" + std::to_string(id)},
                                                   {"ip_address", node.toStdString()},
                                                   {"domain", node.toStdString()}}}}})},
            };
        };
        const nlohmann::ordered_json servers = nlohmann::ordered_json::array(
            {location(1, "Germany", "Frankfurt 1", nodeAddress()), location(2, "France", "Paris 1", secondNodeAddress())});
        QString cataloguePath;
        if (!writeFile(QStringLiteral("catalogue.json"), QByteArray::fromStdString(servers.dump(2)), &cataloguePath))
            return QStringLiteral("cannot write the catalogue");
        // Replaces the generated list instead of adding to it, since the backend takes exactly one
        // of --catalogue and --generate.
        catalogue = {QStringLiteral("--catalogue"), cataloguePath};
    }

    // The account backend over HTTPS on the client's loopback, with a CA made for this run.
    TestCertificateAuthority ca(m_dir.path());
    if (!ca.error().isEmpty())
        return ca.error();
    const std::optional<TestCertificateAuthority::Issued> issued =
        ca.issue(QStringLiteral("backend"), {QStringLiteral("IP:127.0.0.1")});
    if (!issued)
        return QStringLiteral("the test CA could not issue the backend's certificate: ") + ca.error();
    const QStringList backendArguments = QStringList{QStringLiteral("--backend-listen"), QStringLiteral("127.0.0.1:0"),
                                                     QStringLiteral("--tls-cert"), issued->certificatePath,
                                                     QStringLiteral("--tls-key"), issued->keyPath, QStringLiteral("--users"),
                                                     m_dir.filePath(QStringLiteral("users.sqlite")),
                                                     QStringLiteral("--fallback-api-token-file"), fallbackTokenFile} +
                                         catalogue;
    if (const QString problem = m_accountBackend.start(
            backendArguments,
            enterNamespaces(netnsPath(m_client), QStringLiteral("/proc/self/ns/mnt")));
        !problem.isEmpty())
        return QStringLiteral("account backend: ") + problem;
    const QString backendUrl = m_accountBackend.url(QStringLiteral("backend"));
    // Also catches a backend that got ready without announcing a URL: url() is empty then, and so
    // lacks the prefix.
    if (!backendUrl.startsWith(QLatin1String("https://127.0.0.1:")))
        return QStringLiteral("the account backend announced \"%1\", not an HTTPS loopback URL").arg(backendUrl);

    // The probe and echo URLs must keep the ports given to --probe-listen and --echo-listen above.
    // The tokens are the ones written to the servers' files, and the CA entry lets the client
    // accept the certificate issued for this run.
    nlohmann::ordered_json settings = {
        {"backendBaseUrl", backendUrl.toStdString()},
        {"fallbackApiToken", fallbackToken.toStdString()},
        {"fallbackNodeDomain", nodeAddress().toStdString()},
        {"nodeApiToken", nodeToken.toStdString()},
        {"speedProbeUrl", "http://10.99.0.1:8081/"},
        {"publicIpServiceUrl", "http://10.99.0.1:8080/"},
        {"guestEmail", "guest@lumivane.test"},
        {"sharedClientPassword", sharedPassword.toStdString()},
        {"termsOfServiceUrl", "http://127.0.0.1:9/terms"},
        {"supportEmail", "support@lumivane.test"},
        {"websiteUrl", "http://127.0.0.1:9/"},
        {"additionalCaCertificates", nlohmann::ordered_json::array({ca.certificatePath().toStdString()})},
    };
    if (!writeFile(QStringLiteral("settings.json"), QByteArray::fromStdString(settings.dump(2))))
        return QStringLiteral("cannot write the client's settings file");

    // The tunnel daemon: the client's network, a private /run and a resolv.conf of its own.
    m_baseline.resolvConf = "nameserver 10.99.0.53\n";
    QString resolvConf;
    if (!writeFile(QStringLiteral("resolv.conf"), m_baseline.resolvConf, &resolvConf))
        return QStringLiteral("cannot write the daemon's resolv.conf");
    m_baseline.resolvConfPath = resolvConf;
    // writeFile() made it 0600, but a resolv.conf is read by whichever user looks up a name, so it
    // becomes 0644.
    QFile::setPermissions(resolvConf,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
    m_daemon = std::make_unique<DaemonProcess>();
    if (!m_daemon->start({}, QProcessEnvironment::systemEnvironment(), enterNamespaces(netnsPath(m_client), {}, resolvConf)))
        return QStringLiteral("lumivane-tunneld did not start: ") + QString::fromUtf8(m_daemon->log());
    return {};
}

// Makes a fresh key, starts wireguard-go in the node's namespace, then gives the interface its
// address and brings it up. The key is passed as a file, so it does not appear in a command line.
// With `joinMounts` the process shares the mounts of one already running, and so its control
// socket folder.
QString ConnectionLab::startNodeWireguard(QProcess &process, const QString &interface, const QString &address, quint16 port,
                                         const QString &joinMounts)
{
    // A failed `wg genkey` prints no key, so the check for an empty text below covers that as
    // well.
    const QString nodePrivate = trimmed(runTool(QStringLiteral("wg"), {QStringLiteral("genkey")}).out);
    QString keyFile;
    if (nodePrivate.isEmpty() || !writeFile(interface + QStringLiteral(".key"), nodePrivate.toLatin1() + '\n', &keyFile))
        return QStringLiteral("wg genkey failed");
    if (const QString problem = startWireguardGo(process, netnsPath(m_node), interface,
                                                 {QStringLiteral("listen-port"), QString::number(port), QStringLiteral("private-key"), keyFile},
                                                 joinMounts);
        !problem.isEmpty())
        return problem;
    return runIpSteps(
        {{QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), interface},
         {QStringLiteral("-n"), m_node, QStringLiteral("link"), QStringLiteral("set"), interface, QStringLiteral("up")}});
}

QString ConnectionLab::tunnelAddress() const
{
    static const QRegularExpression inet(QStringLiteral("inet (\\d+\\.\\d+\\.\\d+\\.\\d+)/"));
    const ToolRun shown =
        runTool(kIp, {QStringLiteral("-n"), m_client, QStringLiteral("-4"), QStringLiteral("addr"), QStringLiteral("show"),
                      QStringLiteral("wg0")});
    const QRegularExpressionMatch match = inet.match(QString::fromUtf8(shown.out));
    return match.hasMatch() ? match.captured(1) : QString();
}

void ConnectionLab::freezeNode(bool frozen)
{
    // A stopped process keeps its interface and port but handles no packets, so the node goes
    // silent instead of disappearing. The check is needed because the id of a process that is not
    // running is 0, and kill(0, ...) would signal the test's own process group. Only the first
    // node is affected.
    if (m_nodeWireguard.state() != QProcess::NotRunning)
        kill(pid_t(m_nodeWireguard.processId()), frozen ? SIGSTOP : SIGCONT);
}

// Gives the node's name a new address while the node keeps running. The new address is added
// before the name points to it, and the old one is removed last, so the name does not lead to an
// address that is not there yet. If adding it fails, nothing has changed.
QString ConnectionLab::moveNodeByName(const QString &to)
{
    const ToolRun added = runTool(kIp, {QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("add"),
                                        to + QStringLiteral("/32"), QStringLiteral("dev"), QStringLiteral("lo")});
    if (added.exitCode != 0)
        return QStringLiteral("ip addr add: ") + trimmed(added.err);
    if (!writeFile(QStringLiteral("node-names"), to.toLatin1() + " node-a.lumivane.test\n"))
        return QStringLiteral("cannot write the name server's hosts file");
    kill(pid_t(m_nameServer.processId()), SIGHUP); // dnsmasq reads its hosts files again
    const ToolRun removed = runTool(kIp, {QStringLiteral("-n"), m_node, QStringLiteral("addr"), QStringLiteral("del"),
                                          m_nodeByNameAt + QStringLiteral("/32"), QStringLiteral("dev"), QStringLiteral("lo")});
    // Updated even when the removal failed: by now the name leads to the new address, and
    // setNodeNameKnown() and the next move build on this value.
    m_nodeByNameAt = to;
    return removed.exitCode == 0 ? QString() : QStringLiteral("ip addr del: ") + trimmed(removed.err);
}

// With false the hosts file becomes empty, so the name can no longer be resolved although the node
// still answers at its address. With true the name returns at the address of the last move.
QString ConnectionLab::setNodeNameKnown(bool known)
{
    if (!writeFile(QStringLiteral("node-names"), known ? m_nodeByNameAt.toLatin1() + " node-a.lumivane.test\n" : QByteArray()))
        return QStringLiteral("cannot write the name server's hosts file");
    kill(pid_t(m_nameServer.processId()), SIGHUP);
    return {};
}

// Ends the daemon without a chance to clean up and starts it again over the same private mounts,
// so that it meets what it left behind. `meanwhile` runs while no daemon is there; if it reports a
// problem, the daemon stays down.
QString ConnectionLab::killAndRestartDaemon(const std::function<QString()> &meanwhile)
{
    if (!m_daemon)
        return QStringLiteral("no daemon");
    // A mount namespace ends with its last process. The sleeping process joins the daemon's before
    // the kill, while /proc still has an entry for the daemon, and so keeps its /run alive.
    // waitForStarted() returns once the program is loaded, which is after the namespaces were
    // joined. Later calls use the same holder.
    if (m_daemonMounts.state() == QProcess::NotRunning) {
        m_daemonMounts.setChildProcessModifier(
            enterNamespaces(netnsPath(m_client), QStringLiteral("/proc/%1/ns/mnt").arg(m_daemon->pid())));
        m_daemonMounts.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
        if (!m_daemonMounts.waitForStarted(5000))
            return QStringLiteral("cannot hold the daemon's mounts");
    }
    m_daemon->kill();
    if (meanwhile) {
        if (const QString problem = meanwhile(); !problem.isEmpty())
            return problem;
    }
    const QString mounts = QStringLiteral("/proc/%1/ns/mnt").arg(m_daemonMounts.processId());
    // No resolv.conf is passed this time: it is already in place in the mounts being joined.
    if (!m_daemon->start({}, QProcessEnvironment::systemEnvironment(), enterNamespaces(netnsPath(m_client), mounts)))
        return QStringLiteral("lumivane-tunneld did not start again: ") + QString::fromUtf8(m_daemon->log());
    return {};
}

// Drops what arrives at the first node's WireGuard port, so data packets are held as well as
// handshakes; a second node on 51821 is not affected. Releasing deletes the whole table, which is
// an error when none was loaded.
QString ConnectionLab::holdHandshakes(bool held)
{
    const QByteArray rules = held ? "table inet lvhold {\n\tchain in {\n\t\ttype filter hook input priority filter; policy accept;\n"
                                    "\t\tudp dport 51820 drop\n\t}\n}\n"
                                  : "delete table inet lvhold\n";
    const ToolRun run = runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_node, QStringLiteral("nft"),
                                      QStringLiteral("-f"), QStringLiteral("-")},
                                rules);
    return run.exitCode == 0 ? QString() : QStringLiteral("nft: ") + trimmed(run.err);
}

// `nft list table` fails for a table that does not exist, so the exit code answers the question.
// It tells that the guard's table is loaded, not what its rules let through.
bool ConnectionLab::guardUp() const
{
    return runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QStringLiteral("nft"), QStringLiteral("list"),
                         QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lumivane_guard")})
               .exitCode == 0;
}

// Counts what the client sends over the bare link, judged by the link's name and the client's
// outside address; tunnelled traffic comes out of the node's WireGuard interface and does not
// match.
QString ConnectionLab::startCountingLeaks()
{
    const QByteArray link = (m_node + u'v').toLatin1();
    const QByteArray rules = "table inet lvleaks {\n"
                             "\tcounter clear {}\n"
                             "\tcounter provisioning {}\n"
                             "\tcounter lookups {}\n"
                             "\tchain in {\n"
                             "\t\ttype filter hook prerouting priority -300; policy accept;\n"
                             "\t\tiifname \"" + link + "\" ip saddr " + outsideAddress().toLatin1() +
                             " udp dport { 51820, 51821 } accept\n"
                             "\t\tiifname \"" + link + "\" ip saddr " + outsideAddress().toLatin1() +
                             " ip daddr " + nodeAddress().toLatin1() + " tcp dport 5000 counter name provisioning accept\n"
                             "\t\tiifname \"" + link + "\" ip saddr " + outsideAddress().toLatin1() +
                             " ip daddr 10.99.0.53 meta l4proto { tcp, udp } th dport 53 counter name lookups accept\n"
                             "\t\tiifname \"" + link + "\" ip saddr " + outsideAddress().toLatin1() + " counter name clear\n"
                             "\t}\n"
                             "}\n";
    const ToolRun run = runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_node, QStringLiteral("nft"),
                                      QStringLiteral("-f"), QStringLiteral("-")},
                                rules);
    return run.exitCode == 0 ? QString() : QStringLiteral("nft: ") + trimmed(run.err);
}

// Reads the three counters from nft's JSON listing. When nft fails, for instance because counting
// was not started, the result is returned as it was created.
ConnectionLab::Leaks ConnectionLab::leaks() const
{
    Leaks leaks;
    const ToolRun run = runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_node, QStringLiteral("nft"),
                                      QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("counters"),
                                      QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lvleaks")});
    // Parsing without exceptions: broken output gives a discarded value, which is not an object
    // and is turned away below.
    const auto listing = nlohmann::json::parse(run.out.toStdString(), nullptr, false);
    if (run.exitCode != 0 || !listing.is_object() || !listing["nftables"].is_array())
        return leaks;
    for (const auto &entry : listing["nftables"]) {
        // The list also holds entries of other kinds, such as nft's own version information.
        if (!entry.contains("counter"))
            continue;
        const auto &counter = entry["counter"];
        const std::string name = counter.value("name", std::string());
        const qint64 packets = counter.value("packets", qint64(0));
        if (name == "clear")
            leaks.clear = packets;
        else if (name == "provisioning")
            leaks.provisioning = packets;
        else if (name == "lookups")
            leaks.lookups = packets;
    }
    return leaks;
}

// Sets the counters back to zero and leaves the rules in place, so a test can measure each phase
// by itself.
void ConnectionLab::resetLeaks() const
{
    runTool(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_node, QStringLiteral("nft"), QStringLiteral("reset"),
                  QStringLiteral("counters"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("lvleaks")});
}

// Runs a command with the daemon's mounts and network, so it sees the daemon's private /run and
// its resolv.conf. Without a running daemon nothing is run and an empty result comes back.
ToolRun ConnectionLab::inDaemonNamespaces(const QStringList &command, const QByteArray &input) const
{
    if (!m_daemon || !m_daemon->pid())
        return {};
    return runTool(QStringLiteral("nsenter"),
                   QStringList{QStringLiteral("-t"), QString::number(m_daemon->pid()), QStringLiteral("-m"), QStringLiteral("-n")} + command,
                   input);
}

// Compares the client's namespace with the baseline from setUp(), so it means something only after
// that.
QString ConnectionLab::leftovers() const
{
    return tunnelLeftovers(m_client, m_baseline);
}

// Can be called repeatedly and gives the collected output each time. The daemon's part is there
// only while the daemon object exists, so ask before tearDown().
QByteArray ConnectionLab::serviceLogs()
{
    QByteArray logs =
        "--- node, echo, probe ---\n" + m_nodeServices.output() + "--- second node ---\n" + m_secondNodeServices.output() +
        "--- account backend ---\n" + m_accountBackend.output();
    if (m_daemon)
        logs += "--- lumivane-tunneld ---\n" + m_daemon->log();
    return logs;
}

// Runs this same test program again inside the client's network, with `argument` telling it what
// to do. The answer is its exit code, and also 1 when it did not start, crashed or ran out of
// time.
int ConnectionLab::runSelfInClient(const QString &argument, const QProcessEnvironment &environment, int timeoutMs,
                                   QProcess::ProcessChannelMode channels)
{
    QProcess child;
    child.setProcessChannelMode(channels);
    child.setProcessEnvironment(environment);
    // `ip netns exec` replaces itself with the program, so the exit code is the program's own and
    // kill() below reaches it directly.
    child.start(kIp, {QStringLiteral("netns"), QStringLiteral("exec"), m_client, QCoreApplication::applicationFilePath(), argument});
    if (!child.waitForStarted(10000))
        return 1;
    // Waits with the event loop running, so that the output of the lab's other processes is still
    // read; in a blocking wait their pipes could fill up and stall them.
    if (!QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, timeoutMs)) {
        child.kill();
        child.waitForFinished(5000);
        std::printf("the process in the client namespace did not finish in time\n");
        return 1;
    }
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
}

// Ends the processes first and deletes the namespaces last, because deleting removes only the name
// while a process still lives inside. Harmless when repeated or after a setUp() that failed early:
// each part checks whether there is anything to end.
void ConnectionLab::tearDown()
{
    m_daemon.reset();
    if (m_daemonMounts.state() != QProcess::NotRunning) {
        m_daemonMounts.kill();
        m_daemonMounts.waitForFinished(3000);
    }
    m_accountBackend.stop();
    m_nodeServices.stop();
    m_secondNodeServices.stop();
    if (m_nameServer.state() != QProcess::NotRunning) {
        m_nameServer.kill();
        m_nameServer.waitForFinished(3000);
    }
    for (QProcess *wireguard : {&m_nodeWireguard, &m_secondNodeWireguard}) {
        if (wireguard->state() == QProcess::NotRunning)
            continue;
        kill(pid_t(wireguard->processId()), SIGCONT); // a frozen one cannot die
        wireguard->kill();
        wireguard->waitForFinished(3000);
    }
    // Without namespaces of ours there is nothing to search for processes or to delete.
    if (!m_created)
        return;
    // What still lives in our namespaces was started by this run (wg-quick's wireguard-go).
    for (const QString &name : {m_client, m_node})
        for (const qint64 pid : processesInNamespace(name))
            kill(pid_t(pid), SIGKILL);
    // Runs after the processes of both namespaces were killed. The veth pair goes along with them,
    // so it needs no step of its own.
    for (const QString &name : {m_client, m_node})
        runTool(kIp, {QStringLiteral("netns"), QStringLiteral("delete"), name});
    m_created = false;
}

} // namespace lumivane::test
