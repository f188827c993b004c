#pragma once

#include "app/core/debug_log.h"

#include <QStringList>

namespace lumivane::test {

// Collects debug-log lines for the life of the object instead of writing them.
class LogCapture
{
public:
    LogCapture()
    {
        m_previous = setDebugLogSink([this](const QString &line) { m_lines << line; });
    }
    ~LogCapture() { setDebugLogSink(std::move(m_previous)); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QStringList &lines() const { return m_lines; }
    bool contains(const QString &line) const { return m_lines.contains(line); }
    void clear() { m_lines.clear(); }

private:
    QStringList m_lines;
    DebugLogSink m_previous;
};

} // namespace lumivane::test
