#include "daemon_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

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

QByteArray DaemonProcess::log()
{
    m_log += m_process.readAll();
    return m_log;
}

ToolRun runTool(const QString &program, const QStringList &arguments, const QByteArray &input, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(5000))
        return run;
    if (!input.isEmpty())
        process.write(input);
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
