#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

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

    QString clientNamespace() const { return m_client; }
    // The configuration a node would hand out for this client.
    QString clientConfig() const;
    QString resolvConfPath() const { return m_dir.filePath(QStringLiteral("resolv.conf")); }
    QByteArray originalResolvConf() const { return m_originalResolvConf; }

    // For QProcess::setChildProcessModifier: joins the client namespace with a private mount
    // namespace that has its own /run and /etc/resolv.conf. With joinMountsOf, joins that
    // process's mount namespace instead (a daemon restarted beside a running tunnel).
    std::function<void()> enterClient(qint64 joinMountsOf = 0) const;

    // Processes whose network namespace is the client's, found by namespace inode.
    QList<qint64> clientProcesses(const QString &command = {}) const;
    bool pingThroughTunnel() const;
    // Empty when the client namespace is as clean as before the tunnel; else what is left.
    QString leftovers() const;

private:
    QString ns(const QString &which) const;
    QByteArray inodeOf(const QString &which) const;

    QTemporaryDir m_dir;
    QString m_suffix;
    QString m_client;
    QString m_node;
    bool m_created = false;
    QProcess m_nodeWireguard;
    QString m_clientPrivate, m_clientPublic, m_nodePrivate, m_nodePublic;
    QByteArray m_originalResolvConf;
    QByteArray m_baselineRules4, m_baselineRules6;
};
