#pragma once

// What the fuzz targets share: a quiet debug log, and a check that stops the run with a reason.

#include "app/core/debug_log.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace lumivane::fuzz {

// Lines are built (their formatting is code under test too) but neither printed nor written to
// the user's log file.
inline void quietDebugLog()
{
    static const bool installed = [] {
        setDebugLogSink([](const QString &line) { (void)line.size(); });
        return true;
    }();
    (void)installed;
}

// A property that must hold for every input failed: libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "property broken: %s\n%s\n", what, qPrintable(detail));
    std::abort();
}

inline void require(bool holds, const char *what, const QString &detail = {})
{
    if (!holds)
        broken(what, detail);
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

inline std::string_view view(const uint8_t *data, size_t size)
{
    return {reinterpret_cast<const char *>(data), size};
}

} // namespace lumivane::fuzz
