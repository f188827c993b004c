#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace lumivane {

// A local date and time to the microsecond, in the stores' text form:
// "2024-05-01 10:20:30.000" (microseconds appended only when not zero, no zone).
struct LocalTimestamp
{
    QDateTime local;      // millisecond precision, local time
    int microseconds = 0; // 0..999 beyond the millisecond

    static LocalTimestamp now();
    QString toText() const;
    static std::optional<LocalTimestamp> fromText(const QString &text);
};

// Decimal index text: digits only, no sign, no spaces, no leading zeros.
QString indexToText(int index);
std::optional<int> indexFromText(const QString &text);

} // namespace lumivane
