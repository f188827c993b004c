/*
 * Runs a daemon binary as a child process for tests and supplies the tools to prepare and inspect
 * the system around it. A start builds the command line, launches the binary and polls until its
 * socket file appears, while output collects in a log that outlives each run of the same object.
 * The engine choice travels through one environment variable, so it must be set before the daemon
 * that should see it is started. Network set-up goes through `ip` run to completion, and a forked
 * helper connects to a socket under another user's credentials.
 */
#include "daemon_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {
const char *const kEngineVariable = "LUMIVANE_TUNNELD_ENGINE";
}

void useWireguardGo()
{
    // This changes the test process's own environment. The default `environment` argument of a
    // start is read afresh at each call, so later daemons inherit the value, but an environment
    // object captured earlier does not.
    qputenv(kEngineVariable, "wireguard-go");
}

QProcessEnvironment kernelFirstEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(kEngineVariable));
    return environment;
}

bool kernelHasWireguard(const QString &netns)
{
    const QStringList in{QStringLiteral("-n"), netns};
    if (runTool(QStringLiteral("ip"), in + QStringList{QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("lvprobe0"),
                                                       QStringLiteral("type"), QStringLiteral("wireguard")})
            .exitCode != 0)
        return false;
    // The probe link has a fixed name: left behind, it would make the next probe in this namespace
    // fail and report no WireGuard.
    runTool(QStringLiteral("ip"), in + QStringList{QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("lvprobe0")});
    return true;
}

bool startDaemonIn(std::unique_ptr<DaemonProcess> &daemon, const QStringList &extraArguments, std::function<void()> childSetup,
                   const QProcessEnvironment &environment)
{
    // The new object is built before the old one is destroyed, and that destruction stops the
    // previous daemon, so this line can block while it ends.
    daemon = std::make_unique<DaemonProcess>();
    const bool started = daemon->start(extraArguments, environment, std::move(childSetup));
    if (!started)
        qWarning("daemon did not start: %s", daemon->log().constData());
    return started;
}

void MountsHolder::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool MountsHolder::start(std::function<void()> enter)
{
    m_process.setChildProcessModifier(std::move(enter));
    m_process.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
    // Started means that exec succeeded, so `enter` has already run by the time this returns true.
    return m_process.waitForStarted();
}

// The path is built from `m_dir`, which must therefore stay declared before `m_socketPath`.
DaemonProcess::DaemonProcess() : m_socketPath(QDir(m_dir.path()).filePath(QStringLiteral("run/tunneld.sock")))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Read as it comes: a daemon whose log pipe is full stalls on its next line.
    QObject::connect(&m_process, &QProcess::readyRead, [this] { m_log += m_process.readAll(); });
}

DaemonProcess::~DaemonProcess()
{
    stop();
}

QString DaemonProcess::binary()
{
    return QStringLiteral(TUNNELD_BINARY);
}

bool DaemonProcess::start(const QStringList &extraArguments, const QProcessEnvironment &environment,
                          std::function<void()> childSetup)
{
    QStringList arguments{QStringLiteral("--socket"), m_socketPath, QStringLiteral("--group"), QStringLiteral("root")};
    // A daemon in this machine's own mount namespace keeps its records in the test's folder, not in
    // the machine's /run (one in a lab's private mounts has a /run of its own).
    if (!childSetup && !extraArguments.contains(QStringLiteral("--state-dir")))
        arguments << QStringLiteral("--state-dir") << QDir(m_dir.path()).filePath(QStringLiteral("state"));
    // The copy of a replaced resolv.conf neither: in the test's folder, or in the lab's private /run
    // beside the tunnel's record, so that a daemon started again in the same mounts finds both.
    if (!extraArguments.contains(QStringLiteral("--dns-kept-dir")))
        arguments << QStringLiteral("--dns-kept-dir")
                  << (childSetup ? QStringLiteral("/run/lumivane/dns-kept") : QDir(m_dir.path()).filePath(QStringLiteral("dns-kept")));
    arguments += extraArguments;
    m_process.setProcessEnvironment(environment);
    if (childSetup)
        m_process.setChildProcessModifier(childSetup);
    m_process.start(binary(), arguments);
    if (!m_process.waitForStarted(5000))
        return false;
    // Up to 250 waits of 20 ms, about 5 seconds. qWait keeps the event loop running, so the log is
    // still drained and an early exit is noticed, which ends the wait at once.
    for (int waited = 0; waited < 5000; waited += 20) {
        if (QFileInfo(m_socketPath).exists())
            return true;
        if (m_process.state() == QProcess::NotRunning)
            return false;
        QTest::qWait(20);
    }
    return false;
}

void DaemonProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

void DaemonProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
    m_log += m_process.readAll();
}

QByteArray DaemonProcess::log()
{
    m_log += m_process.readAll();
    return m_log;
}

// An exit code of -1 covers a tool that did not start, timed out or crashed; only after a crash
// are its output and errors still filled in.
ToolRun runTool(const QString &program, const QStringList &arguments, const QByteArray &input, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(5000))
        return run;
    if (!input.isEmpty())
        process.write(input);
    // Closed even without input, so that a tool reading standard input sees its end instead of
    // waiting for the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Steps done before a failing one are not undone. An empty list counts as success.
QString runIpSteps(const QList<QStringList> &steps)
{
    for (const QStringList &step : steps) {
        const ToolRun run = runTool(QStringLiteral("ip"), step);
        if (run.exitCode != 0)
            return QStringLiteral("ip %1: %2").arg(step.join(u' '), QString::fromUtf8(run.err).trimmed());
    }
    return {};
}

namespace {
// One byte with room for one descriptor beside it.
struct DescriptorMessage
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{nullptr, 0, &data, 1, control, sizeof control, 0};
};
} // namespace

int connectAsMember(const QString &path, uid_t uid)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    // Encoded before the fork, since this allocates memory.
    const QByteArray bytes = QFile::encodeName(path);
    const pid_t child = fork();
    if (child == 0) {
        // Only raw system calls between fork and _exit.
        close(pair[0]);
        const gid_t member = 0;
        // The user id goes last, because dropping it takes away the right to change groups. With
        // uid 1000 the child has uid and gid 1000, and group 0 only as a supplementary group.
        if (setgroups(1, &member) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, bytes.constData(), std::min<size_t>(bytes.size(), sizeof address.sun_path - 1));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _exit(11);
        DescriptorMessage carrier;
        cmsghdr *header = CMSG_FIRSTHDR(&carrier.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
        // The descriptor in transit keeps the connection open after the child exits.
        _exit(sendmsg(pair[1], &carrier.message, 0) == 1 ? 0 : 12);
    }
    // With the parent's copy of this end closed, a child that exits without sending makes recvmsg
    // return 0 instead of blocking forever.
    close(pair[1]);
    int received = -1;
    if (child > 0) {
        DescriptorMessage carrier;
        if (recvmsg(pair[0], &carrier.message, MSG_CMSG_CLOEXEC) == 1) {
            const cmsghdr *header = CMSG_FIRSTHDR(&carrier.message);
            if (header && header->cmsg_type == SCM_RIGHTS)
                memcpy(&received, CMSG_DATA(header), sizeof received);
        }
        waitpid(child, nullptr, 0);
    }
    close(pair[0]);
    return received;
}
