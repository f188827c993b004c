/*
 * Starts the development backend as a child process, reads its standard output until a line says
 * it is ready, and keeps the URLs and the node key announced on the way. The accessors read what
 * start() stored, so it has to succeed first. Standard error is gathered in one buffer across
 * calls and can still be read after stop(). The destructor stops the child too, so a test that
 * returns early leaves no process behind.
 */
#include "devbackend_process.h"

#include <QDeadlineTimer>

namespace lumivane::test {

QString DevBackendProcess::program()
{
    return QStringLiteral(LUMIVANE_DEVBACKEND_PROGRAM);
}

DevBackendProcess::~DevBackendProcess()
{
    stop();
}

bool DevBackendProcess::start(const QStringList &arguments, const QProcessEnvironment &environment)
{
    m_process.setProcessEnvironment(environment);
    m_process.start(program(), arguments);
    if (!m_process.waitForStarted(10000))
        return false;
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        // Buffered lines are taken before waiting for more. The wait is at least 1 ms, since the
        // deadline may pass after the loop's own check.
        if (m_process.canReadLine() || m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line == u"ready")
                    return true;
                const QStringList words = line.split(u' ');
                if (words.size() >= 2 && words[0].endsWith(u':'))
                    m_urls.insert(words[0].chopped(1), words[1]);
                const qsizetype key = words.indexOf(QStringLiteral("public-key"));
                if (key > 0 && key + 1 < words.size())
                    m_nodePublicKey = words[key + 1];
            }
        } else if (m_process.state() != QProcess::Running) {
            break;
        }
    }
    m_stderr += m_process.readAllStandardError();
    return false;
}

void DevBackendProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString DevBackendProcess::errorOutput()
{
    m_stderr += m_process.readAllStandardError();
    return QString::fromUtf8(m_stderr);
}

DevBackendProcess::Outcome DevBackendProcess::run(const QStringList &arguments)
{
    QProcess process;
    process.start(program(), arguments);
    // exitCode stays -1 unless the program ends within 20 seconds.
    Outcome outcome;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
        outcome.errorOutput = QStringLiteral("did not end");
        return outcome;
    }
    outcome.exitCode = process.exitCode();
    outcome.errorOutput = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

} // namespace lumivane::test
