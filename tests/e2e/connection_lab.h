#pragma once

#include "daemon_fixture.h"
#include "namespace_lab.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace lumivane::test {

// A lumivane-devbackend child that may live in other namespaces: started, waited for until it
// says "ready", stopped by its own pid when the object goes.
class BackendProcess
{
public:
    BackendProcess();
    ~BackendProcess();
    BackendProcess(const BackendProcess &) = delete;
    BackendProcess &operator=(const BackendProcess &) = delete;

    // Empty when the program got ready; else its error output.
    QString start(const QStringList &arguments, std::function<void()> childSetup);
    void stop();
    QString url(const QString &role) const { return m_urls.value(role); }
    QByteArray output();

private:
    QProcess m_process;
    QHash<QString, QString> m_urls;
    QByteArray m_output;
};

// The whole world a connection needs, in two network namespaces made for this run (names carry
// the pid) and joined by a veth link:
//   node    192.0.2.2 on the link; wireguard-go "wgn" at 10.7.0.1/24 port 51820; the devbackend's
//           node role on 192.0.2.2:5000, the public-IP echo and the speed probe on 10.99.0.1,
//           an address that stands for "the internet" behind the node;
//   client  192.0.2.1 on the link, default route to the node; the account backend over HTTPS on
//           127.0.0.1 with a throwaway CA; lumivane-tunneld under a private mount namespace (its
//           own /run and /etc/resolv.conf).
// tearDown() (also run by the destructor) stops every process by pid, kills whatever is left
// in the namespaces, and deletes them, which takes the links and tunnel interfaces with them.
class ConnectionLab
{
public:
    struct Options
    {
        // A second node in the node namespace, for changes of location: 198.51.100.3 beyond the
        // link (as a node on the internet, reached through the tunnel that is up), wireguard-go
        // "wgm" at 10.8.0.1/24 port 51821 and a provisioning interface of its own.
        // The catalogue then has two locations: Germany on the first node, France on the second.
        bool secondNode = false;
        // The first node's configurations name its endpoint by a host name, node-a.lumivane.test,
        // which a real DNS server in the node namespace (dnsmasq at 10.99.0.53, the resolver the
        // daemon's resolv.conf names) answers with 198.51.100.5 until moveNodeByName().
        bool nodeByName = false;
    };
    ConnectionLab();
    explicit ConnectionLab(Options options);
    ~ConnectionLab();

    QString setUp(); // empty when ready, else what went wrong
    void tearDown();

    QString clientNamespace() const { return m_client; }
    QString nodeNamespace() const { return m_node; }
    // Runs `command` where the daemon runs: the client's network and the daemon's private mounts
    // (its /etc/resolv.conf and /run), as a program of the user's would see them.
    ToolRun inDaemonNamespaces(const QStringList &command, const QByteArray &input = {}) const;
    QString daemonSocket() const { return m_daemon ? m_daemon->socketPath() : QString(); }
    // Settings file for the client: backend, tokens, probe and echo URLs, the CA to trust.
    QString settingsPath() const { return m_dir.filePath(QStringLiteral("settings.json")); }
    // Values a scan must never find in the clear.
    QStringList secrets() const { return m_secrets; }
    static QString outsideAddress() { return QStringLiteral("192.0.2.1"); }
    static QString nodeAddress() { return QStringLiteral("192.0.2.2"); }
    static QString tunnelNetworkPrefix() { return QStringLiteral("10.7.0."); }
    // The IPv4 address of the client's tunnel interface, or nothing while there is none.
    QString tunnelAddress() const;
    static QString secondNodeAddress() { return QStringLiteral("198.51.100.3"); }
    static QString secondTunnelNetworkPrefix() { return QStringLiteral("10.8.0."); }

    // The first node's wireguard-go stops answering (SIGSTOP) or answers again.
    void freezeNode(bool frozen);
    // The first node moves: its name answers `to` from now on, and the address it had is gone.
    QString moveNodeByName(const QString &to = QStringLiteral("198.51.100.6"));
    // The first node's name is known to its name server, or not at all (NXDOMAIN) meanwhile.
    QString setNodeNameKnown(bool known);
    // The tunnel daemon is killed with SIGKILL and started again on the same socket, in the same
    // private mounts (held meanwhile by a process of ours); `meanwhile` runs while none is there
    // (its error ends the restart). Empty when it is back.
    QString killAndRestartDaemon(const std::function<QString()> &meanwhile = {});
    // The first node drops (or takes again) what reaches its WireGuard port, its provisioning
    // interface still answering: a tunnel that comes up stays "connecting" meanwhile.
    QString holdHandshakes(bool held);
    // Whether the daemon's guard table is in the client namespace.
    bool guardUp() const;

    // Counts, on the node's end of the link, every IPv4 packet from the client that is not the
    // tunnel's own (UDP to a node's WireGuard port): what left the client in the clear. Packets to
    // the first node's provisioning port (it is on the client's link) are counted apart, since
    // some states let exactly those through.
    QString startCountingLeaks();
    struct Leaks
    {
        qint64 clear = -1;        // everything else; -1 when the counters could not be read
        qint64 provisioning = -1; // TCP to port 5000 of the first node
        qint64 lookups = -1;      // DNS to the resolver from before the tunnel (10.99.0.53)
    };
    Leaks leaks() const;
    void resetLeaks() const;
    // Empty when the client namespace holds no tunnel remains; else what is left.
    QString leftovers() const;
    QByteArray serviceLogs();

    // Runs this program again with `argument` inside the client namespace, with `environment`, and
    // waits up to `timeoutMs` with the event loop running, so that the daemon's log is read as it
    // comes (a full pipe would stall the daemon). Returns its exit code; 1 when it did not start,
    // crashed or took too long (then it is killed).
    int runSelfInClient(const QString &argument, const QProcessEnvironment &environment, int timeoutMs,
                        QProcess::ProcessChannelMode channels);

private:
    QString startNodeWireguard(QProcess &process, const QString &interface, const QString &address, quint16 port,
                               const QString &joinMounts = {});
    bool writeFile(const QString &name, const QByteArray &content, QString *path = nullptr);

    QTemporaryDir m_dir;
    QString m_client, m_node;
    bool m_created = false;
    Options m_options;
    QProcess m_nodeWireguard;
    QProcess m_secondNodeWireguard;
    BackendProcess m_nodeServices;
    BackendProcess m_secondNodeServices;
    BackendProcess m_accountBackend;
    std::unique_ptr<DaemonProcess> m_daemon;
    QProcess m_daemonMounts; // keeps the daemon's private mounts while it is dead
    QProcess m_nameServer;    // dnsmasq in the node namespace, with nodeByName
    QString m_nodeByNameAt = QStringLiteral("198.51.100.5"); // where its name points now
    QStringList m_secrets;
    NamespaceBaseline m_baseline;
};

} // namespace lumivane::test
