// One client per user: the real program, started again while it runs, hands its arguments to the
// running one, which brings its window up, and ends with 0; a client killed with SIGKILL leaves
// nothing that stops the next start. Each run has a home of its own and every address on loopback.
#include "tests/support/client_process.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

class TestSingleInstance : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;

    void start(QProcess &client, const QStringList &arguments = {})
    {
        client.setProcessEnvironment(m_environment);
        client.start(QStringLiteral(LUMIVANE_HOST), arguments);
        QVERIFY(client.waitForStarted());
    }
    // The process that holds the lock (its id is the lock file's first line), or 0.
    qint64 holder() const
    {
        const QStringList locks =
            QDir(m_home.filePath(QStringLiteral("runtime"))).entryList({QStringLiteral("lumivane-*.lock")}, QDir::Files);
        if (locks.isEmpty())
            return 0;
        QFile lock(m_home.filePath(QStringLiteral("runtime/") + locks.first()));
        return lock.open(QIODevice::ReadOnly) ? lock.readLine().trimmed().toLongLong() : 0;
    }
    void stop(QProcess &client) { lumivane::test::stopProcess(client); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Nothing answers on loopback port 9: the client stays on its own machine.
        const nlohmann::ordered_json settings{
            {"backendBaseUrl", "http://127.0.0.1:9"},        {"speedProbeUrl", "http://127.0.0.1:9/probe"},
            {"publicIpServiceUrl", "http://127.0.0.1:9/ip"}, {"termsOfServiceUrl", "http://127.0.0.1:9/terms"},
            {"websiteUrl", "http://127.0.0.1:9/"},           {"fallbackNodeDomain", "127.0.0.1"}};
        QFile file(m_home.filePath(QStringLiteral("settings.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(settings.dump()));
        file.close();

        m_environment = lumivane::test::clientEnvironment(m_home.path());
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_environment.insert(QStringLiteral("LUMIVANE_SETTINGS"), file.fileName());
        m_environment.insert(QStringLiteral("LUMIVANE_TUNNELD_SOCKET"), m_home.filePath(QStringLiteral("no-daemon.sock")));
    }

    void aSecondStartHandsOverAndEnds()
    {
        QProcess first;
        start(first);
        QTRY_COMPARE_WITH_TIMEOUT(holder(), first.processId(), 20000);

        QProcess second;
        start(second, {QStringLiteral("--from-the-menu")});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(second.readAllStandardOutput().contains("already running"));

        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += first.readAllStandardError()).contains("another start handed over 1 argument(s); showing the window"),
            10000);
        QCOMPARE(first.state(), QProcess::Running);
        stop(first);
    }

    void aKilledClientBlocksNothing()
    {
        QProcess first;
        start(first);
        QTRY_COMPARE_WITH_TIMEOUT(holder(), first.processId(), 20000);
        const qint64 killed = first.processId();
        first.kill(); // SIGKILL: the lock file and the socket stay behind
        QVERIFY(first.waitForFinished());
        QCOMPARE(holder(), killed);

        QProcess next;
        start(next);
        QTRY_COMPARE_WITH_TIMEOUT(holder(), next.processId(), 20000);
        // It is the first now: a later start reaches it and hands over.
        QProcess later;
        start(later);
        QVERIFY(later.waitForFinished(30000));
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(next.state(), QProcess::Running);
        stop(next);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
