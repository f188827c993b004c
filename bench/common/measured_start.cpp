#include "measured_start.h"

#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>

namespace lumivane::bench {
namespace {

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString procFile(qint64 pid, const char *name)
{
    return pid == 0 ? QStringLiteral("/proc/self/%1").arg(QLatin1String(name))
                    : QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name));
}

} // namespace

Memory memoryOf(qint64 pid)
{
    QFile rollup(procFile(pid, "smaps_rollup"));
    Memory memory;
    if (!rollup.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "Rss:")
            memory.rssKiB = fields[1].toLong();
        else if (fields[0] == "Anonymous:")
            memory.anonymousKiB = fields[1].toLong();
    }
    return memory;
}

QList<std::pair<QString, long>> largestMappings(qint64 pid, int count)
{
    QFile smaps(procFile(pid, "smaps"));
    QHash<QString, long> byName;
    if (!smaps.open(QIODevice::ReadOnly))
        return {};
    QString current;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.isEmpty() || fields[0].isEmpty())
            continue;
        if (!fields[0].endsWith(':')) { // a mapping's header: range, perms, offset, device, inode, name
            current = fields.size() >= 6 ? QString::fromUtf8(fields.mid(5).join(' ')) : QStringLiteral("anonymous");
            if (current.startsWith(QLatin1Char('[')) && current != QLatin1String("[heap]"))
                current = QStringLiteral("anonymous");
            continue;
        }
        if (fields[0] == "Rss:" && fields.size() >= 2)
            byName[current] += fields[1].toLong();
    }
    QList<std::pair<QString, long>> sorted;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        sorted.append({it.key(), it.value()});
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return sorted.mid(0, count);
}

MeasuredStart measureStart(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                           const QByteArray &lastMark, int memoryAfterMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    const long long started = nowNs();
    process.start(program, arguments);

    MeasuredStart run;
    QByteArray pending;
    const long long deadline = started + 30'000'000'000LL;
    while (!run.ms.contains(lastMark) && nowNs() < deadline && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        pending += process.readAllStandardError();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (!line.startsWith("lumivane-mark "))
                continue;
            const qsizetype space = line.indexOf(' ', 14);
            const QByteArray name = line.mid(space + 1);
            if (!run.ms.contains(name))
                run.order << name;
            run.ms.insert(name, (line.mid(14, space - 14).toLongLong() - started) / 1e6);
        }
    }
    if (memoryAfterMs > 0 && run.ms.contains(lastMark)) {
        const long long at = started + memoryAfterMs * 1'000'000LL;
        while (nowNs() < at) {
            process.waitForReadyRead(50); // keeps its pipe drained
            process.readAllStandardError();
        }
        run.memory = memoryOf(process.processId());
    }
    process.kill();
    process.waitForFinished(5000);
    return run;
}

} // namespace lumivane::bench
