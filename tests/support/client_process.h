#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace lumivane::test {

// The real `lumivane` program's user folders, all inside `home`: its stores, settings, log and
// the runtime folder where its lock and socket live (made, 0700, as a runtime folder must be).
// The command line finds the running client through the same folders.
inline QProcessEnvironment clientEnvironment(const QString &home, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
{
    const QDir dir(home);
    environment.insert(QStringLiteral("HOME"), home);
    for (const char *folder : {"CONFIG", "DATA", "STATE", "CACHE"})
        environment.insert(QStringLiteral("XDG_%1_HOME").arg(QLatin1String(folder)), dir.filePath(QString::fromLatin1(folder).toLower()));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return environment;
}

// Ends a client as a service manager would: SIGTERM, then SIGKILL when it lingers.
inline void stopProcess(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

} // namespace lumivane::test
