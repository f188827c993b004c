#pragma once

#include <QString>

#include <functional>

namespace lumivane {

// The one debug log: plain lines to stderr and to "lumivane.log" in the user's state directory.
// Callers never pass secrets; `redactSecrets` is for bodies and configurations that may hold some,
// and every line goes through it once more before it is written.
void debugLog(const QString &line);

// Tests capture lines instead of writing them. Returns the sink that was installed before.
using DebugLogSink = std::function<void(const QString &line)>;
DebugLogSink setDebugLogSink(DebugLogSink sink);

// Where the log file lives (for the README, tests and support).
QString debugLogFilePath();

// Replaces the values of WireGuard keys, tokens and passwords in a body or configuration text
// with "[redacted]", so that the text can be logged: configuration key lines (also with tabs, or
// inside a JSON string), members whose names speak of a token, secret, password or private value,
// and anything shaped like a WireGuard key.
QString redactSecrets(const QString &text);

} // namespace lumivane
