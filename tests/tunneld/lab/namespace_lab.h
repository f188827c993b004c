#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// Shared by every lab that runs a tunnel in namespaces of its own (here and the end-to-end tests).

// For QProcess::setChildProcessModifier: joins the network namespace at `netnsPath`, then either
// the mount namespace at `joinMounts` or a new private one with a tmpfs /run and, when given,
// `resolvConf` bound over /etc/resolv.conf (and resolvconf pointed at it through the private /run,
// so that its backup copy stays there too) and `hosts` over /etc/hosts.
std::function<void()> enterNamespaces(const QString &netnsPath, const QString &joinMounts = {}, const QString &resolvConf = {},
                                      const QString &hosts = {});

// wireguard-go for `interface` in the foreground (its pid is the caller's to stop), in the network
// namespace at `netnsPath` and, as enterNamespaces() makes them, a private mount namespace of its
// own or the one at `joinMounts`; then `wg set <interface> <settings>` through its control socket,
// once that is there. Empty when it runs so configured, else what went wrong.
QString startWireguardGo(QProcess &process, const QString &netnsPath, const QString &interface, const QStringList &settings,
                         const QString &joinMounts = {});

// Processes other than this one whose network namespace is the one named `netns`, found by
// namespace inode; with `command`, only those of that name.
QList<qint64> processesInNamespace(const QString &netns, const QString &command = {});

// How the namespace looked before a tunnel: what tunnelLeftovers() compares with.
struct NamespaceBaseline
{
    QByteArray rules4, rules6;
    QString resolvConfPath;
    QByteArray resolvConf;
};
// The policy rules of one family in `netns`, as `ip rule show` prints them.
QByteArray policyRules(const QString &netns, int family);
// Empty when `netns` holds nothing of a tunnel named wg0 beyond `before`; else what is left.
QString tunnelLeftovers(const QString &netns, const NamespaceBaseline &before);

// Two network namespaces joined by a veth link: "node" runs wireguard-go with a peer for us,
// "client" is where the daemon brings its tunnel up. Names carry this process's id; everything
// is removed by name or pid in tearDown(), which the destructor also calls.
class NamespaceLab
{
public:
    NamespaceLab();
    ~NamespaceLab();

    // Returns an empty string when the lab is ready, else what went wrong.
    QString setUp();
    void tearDown();

    enum class Side { Client, Node };

    QString clientNamespace() const { return m_client; }
    QString nodeNamespace() const { return m_node; }
    // The configuration a node would hand out for this client, naming the node by `endpoint` (by
    // default kNodeEndpoint, its address on the link).
    QString clientConfig(const QString &endpoint = {}) const;
    // The same with other addresses, AllowedIPs and DNS server (after addOutsideNetworks() the node
    // also carries IPv6 in its tunnel: it is fd66::1/64, the client may be fd66::2).
    QString clientConfig(const QString &addresses, const QString &allowedIps, const QString &dns) const;
    // The veth end on that side, and `ip` run in that side's namespace (empty on success, else
    // what went wrong).
    QString veth(Side side) const;
    QString ip(Side side, const QStringList &arguments) const;
    // The client's /etc/hosts (bound into its mount namespace); `lines` follow localhost in it.
    QString hostsPath() const { return m_dir.filePath(QStringLiteral("hosts")); }
    bool setHosts(const QByteArray &lines) const;

    // The node's wireguard-go: killed (a dead node), frozen and thawed (a node that stops
    // answering for a while), started again with the same keys.
    void killNode();
    void freezeNode(bool frozen);
    QString startNode();
    // Puts back what a test may have changed: both veth ends up with their first addresses, the
    // node running, the hosts file as it was. Only while no tunnel is up.
    QString restore();

    // A ping through the tunnel every 200 ms until stopTraffic(), in the client namespace.
    void startTraffic();
    void stopTraffic();
    QString resolvConfPath() const { return m_dir.filePath(QStringLiteral("resolv.conf")); }
    QByteArray originalResolvConf() const { return m_baseline.resolvConf; }

    // For QProcess::setChildProcessModifier: joins the client namespace with a private mount
    // namespace that has its own /run and /etc/resolv.conf. With joinMountsOf, joins that
    // process's mount namespace instead (a daemon restarted beside a running tunnel).
    std::function<void()> enterClient(qint64 joinMountsOf = 0) const;

    // Processes whose network namespace is the client's, found by namespace inode.
    QList<qint64> clientProcesses(const QString &command = {}) const;
    bool pingThroughTunnel() const;
    // ping from the client to `address`; true when it was answered.
    bool ping(const QString &address) const;

    // For the guard's tests, after setUp(): the client's link gets IPv6 (2001:db8:77::1/64) and a
    // default route to the node for each family, as a laptop's gateway; a local network
    // 10.77.0.0/24 joins them (the node is 10.77.0.2); the node holds 198.51.100.1 and
    // 2001:db8:99::1 beyond. The node then records the destination of every TCP and UDP packet
    // that reaches it over the link, and of those that come out of its tunnel. The node's tunnel
    // gets IPv6 too.
    QString addOutsideNetworks();
    // The client's end of the link, for sockets bound to it.
    QString clientLink() const { return m_vethClient; }
    QString clearArrivals() const;
    enum class Via { Link, Tunnel };
    // Whether a packet for address:port of "tcp" or "udp" reached the node since clearArrivals().
    bool arrived(Via via, const QString &protocol, const QString &address, quint16 port) const;
    // Empty when the client namespace is as clean as before the tunnel; else what is left.
    QString leftovers() const;

private:
    QTemporaryDir m_dir;
    QString m_suffix;
    QString m_client;
    QString m_node;
    QString m_vethClient, m_vethNode;
    bool m_created = false;
    bool m_tunnelIPv6 = false;
    QProcess m_nodeWireguard;
    QProcess m_traffic;
    QString m_clientPrivate, m_clientPublic, m_nodePrivate, m_nodePublic;
    NamespaceBaseline m_baseline;
};
