#pragma once

#include <QDateTime>

#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

// A date and time read from ISO 8601 text, to the microsecond. It remembers whether the text stated
// UTC (with Z or a zone offset, which is folded into UTC) or a local wall-clock time, so that it is
// written back in the same sense. Local times are kept as the wall clock that was stated, which
// keeps them exact even in a daylight-saving gap.
class IsoDateTime
{
public:
    IsoDateTime() = default; // 1970-01-01T00:00:00.000Z

    // Accepts the extended and basic forms: date (YYYY-MM-DD or YYYYMMDD, or a signed six-digit
    // year), then optionally "T", "t" or " " and a time hh[:mm[:ss[.fraction]]] with an optional
    // Z or ±hh[[:]mm]. Digits of the fraction beyond the microsecond are dropped. Calendar errors
    // (2024-02-30, 24:00) fail.
    static std::optional<IsoDateTime> parse(std::string_view text);

    // Extended form: year (four digits, or sign and six digits outside 0..9999), "-MM-DDTHH:mm:ss.",
    // milliseconds, microseconds only when not zero, and "Z" for UTC.
    std::string toString() const;

    bool isUtc() const { return m_utc; }
    int microsecondOfMillisecond() const { return int(m_micros % 1000); }
    // Millisecond precision; UTC or local time as stated.
    QDateTime toQDateTime() const;

    bool operator==(const IsoDateTime &) const = default;

private:
    qint64 m_days = 0;   // days since 1970-01-01 of the wall clock (UTC when m_utc)
    qint64 m_micros = 0; // microseconds into that day
    bool m_utc = true;
};

} // namespace lumivane
