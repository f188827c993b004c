#pragma once

#include <QString>

#include <functional>

namespace lumivane {

// The one debug log: plain lines to stderr and to "lumivane.log" in the user's state directory.
// Callers never pass secrets; `redactSecrets` is for bodies and configurations that may hold some.
void debugLog(const QString &line);

// Tests capture lines instead of writing them. Returns the sink that was installed before.
using DebugLogSink = std::function<void(const QString &line)>;
DebugLogSink setDebugLogSink(DebugLogSink sink);

// Where the log file lives (for the README, tests and support).
QString debugLogFilePath();

// Replaces the values of WireGuard keys, tokens and passwords in a body or configuration text
// with "[redacted]", so that the text can be logged.
QString redactSecrets(const QString &text);

} // namespace lumivane
