#pragma once

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace lumivane::test {

// The lumivane-devbackend program run as a child process for one test: started with the given
// arguments, waited for until it says "ready", stopped (SIGTERM, then kill) when the object ends.
class DevBackendProcess
{
public:
    DevBackendProcess() = default;
    ~DevBackendProcess();
    DevBackendProcess(const DevBackendProcess &) = delete;
    DevBackendProcess &operator=(const DevBackendProcess &) = delete;

    // False when the program ended or did not get ready; errorOutput() then says why.
    bool start(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    void stop();

    // The URL a role announced ("backend", "node", "echo", "probe").
    QString url(const QString &role) const { return m_urls.value(role); }
    // The node's WireGuard public key as announced.
    QString nodePublicKey() const { return m_nodePublicKey; }
    QString errorOutput();

    struct Outcome
    {
        int exitCode = -1;
        QString errorOutput;
    };
    // Runs the program to its end (for refusals at start).
    static Outcome run(const QStringList &arguments);

    static QString program();

private:
    QProcess m_process;
    QHash<QString, QString> m_urls;
    QString m_nodePublicKey;
    QByteArray m_stderr;
};

} // namespace lumivane::test
