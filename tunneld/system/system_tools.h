#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace lumivane::tunneld {

struct ProcessResult
{
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    bool ok() const { return started && !timedOut && exitCode == 0; }
    // A short, key-free description of why it failed, for error texts and logs.
    QString failureText() const;
};

// Runs a program from an argument list (never a shell) and waits for it without blocking the loop.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QProcessEnvironment environment,
                                      std::chrono::milliseconds timeout, QByteArray input = {});

// Replaces anything shaped like a WireGuard key, in case a tool ever echoes one.
QString redactKeys(QString text);

// The environment tools run under: a fixed PATH (the daemon's own, or the usual system one)
// and the C locale, so their output parses the same everywhere.
QProcessEnvironment toolEnvironment();

// A tool's full path on the tool PATH; empty when it is not installed.
QString findTool(const QString &name);
// Runs an installed tool by name under toolEnvironment().
QCoro::Task<ProcessResult> runTool(QString name, QStringList arguments, std::chrono::milliseconds timeout,
                                   QByteArray input = {});

} // namespace lumivane::tunneld
