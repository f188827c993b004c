#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <utility>

namespace lumivane::bench {

// What a process holds in memory, from /proc/<pid>/smaps_rollup.
struct Memory
{
    long rssKiB = -1;
    long anonymousKiB = -1;
};

// `pid` 0 is this process.
Memory memoryOf(qint64 pid);

// The largest resident shares of a process by what they map: each file (by its name), the heap,
// and the other anonymous memory together. Largest first, in KiB.
QList<std::pair<QString, long>> largestMappings(qint64 pid, int count);

// One start of a program that writes the client's start-up marks ("lumivane-mark <ns> <what>" on
// standard error), timed from the moment before it is started.
struct MeasuredStart
{
    QList<QByteArray> order;      // marks in the order they came
    QHash<QByteArray, double> ms; // mark -> ms after the start
    Memory memory;                // read `memoryAfterMs` after the start, when asked for
};

// Runs `program` until `lastMark` (at most 30 s) and, with `memoryAfterMs`, until its memory is
// read; then ends it.
MeasuredStart measureStart(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                           const QByteArray &lastMark, int memoryAfterMs = 0);

} // namespace lumivane::bench
