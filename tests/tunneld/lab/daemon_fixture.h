#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <sys/types.h>

// One lumivane-tunneld process on a socket in its own temporary directory. Stopped (by its pid)
// when the object goes, whatever the test did.
class DaemonProcess
{
public:
    DaemonProcess();
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Starts the daemon and waits until its socket exists. childSetup runs in the child between
    // fork and exec (namespaces, mounts). Returns false and leaves the log when it did not come up.
    bool start(const QStringList &extraArguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               std::function<void()> childSetup = {});
    void stop();
    // SIGKILL, as a crash would end it; start() may then bring it back on the same socket.
    void kill();

    static QString binary();
    QString socketPath() const { return m_socketPath; }
    QString directory() const { return m_dir.path(); }
    qint64 pid() const { return m_process.processId(); }
    QByteArray log();

private:
    QTemporaryDir m_dir;
    QString m_socketPath;
    QProcess m_process;
    QByteArray m_log;
};

// Makes `daemon` a new daemon process and starts it (see DaemonProcess::start); false, with its
// log as a warning, when it did not come up.
bool startDaemonIn(std::unique_ptr<DaemonProcess> &daemon, const QStringList &extraArguments, std::function<void()> childSetup,
                   const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// A sleeping process in the mount namespace of the first daemon of a test, holding its private
// /run (the state folder) for every daemon started after it. Ended by its pid when it goes.
class MountsHolder
{
public:
    ~MountsHolder() { stop(); }
    void stop();
    // `enter`: the child set-up that joins that daemon's namespaces.
    bool start(std::function<void()> enter);
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

// The daemon makes a kernel WireGuard link where the kernel has WireGuard, else a tun device with
// wireguard-go. Tests of wireguard-go's own faults (its process killed, its device taken) ask for
// it on either kernel: daemons started after this call use wireguard-go.
void useWireguardGo();
// The environment of a daemon that makes kernel links wherever the kernel can.
QProcessEnvironment kernelFirstEnvironment();
// Whether the kernel makes WireGuard links in the network namespace `netns` (tried there).
bool kernelHasWireguard(const QString &netns);

// Runs a tool to completion; used for setup and for looking at the system afterwards.
struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
ToolRun runTool(const QString &program, const QStringList &arguments, const QByteArray &input = {}, int timeoutMs = 15000);
// Runs `ip` with each argument list in turn, up to the first that fails: empty when all did, else
// that step and what ip said.
QString runIpSteps(const QList<QStringList> &steps);

// A connection to the Unix socket at `path` opened by a process of user `uid` that is a member of
// group 0 (the group the fixture's daemons serve), handed back as a descriptor: the daemon takes
// the peer's credentials at connect, so whoever reads and writes it afterwards speaks as that
// member. -1 when it could not be made; the caller closes it (or gives it to a QLocalSocket).
int connectAsMember(const QString &path, uid_t uid);
