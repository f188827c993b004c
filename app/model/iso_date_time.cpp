/*
 * Turns ISO 8601 text into a day count plus microseconds into that day, and writes the pair back
 * as text or as a QDateTime. Parsing moves a cursor once from left to right, checks field ranges,
 * then folds a zone offset into UTC. Two calendar helpers, each the inverse of the other, convert
 * between dates and day counts; parsing uses the second to refuse a year too long to write.
 */
#include "app/model/iso_date_time.h"

#include <cstdio>

namespace lumivane {
namespace {

constexpr qint64 kMicrosPerDay = 86'400'000'000;
constexpr qint64 kMaxYear = 999'999; // what the written form's six digits hold

// Proleptic Gregorian calendar <-> day count (days since 1970-01-01), for any year.
qint64 daysFromCivil(qint64 y, int m, int d)
{
    // January and February count towards the previous year, so a leap day falls at the year's end.
    // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
    // - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first to round down: y = -1
    // gives era -1 and yoe 399.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil
{
    qint64 year;
    int month;
    int day;
};

// Undoes daysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence January
// 1, and the final m <= 2 turns 1969 into 1970.
Civil civilFromDays(qint64 z)
{
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// The month must be 1 to 12, as it indexes the table unchecked.
int daysInMonth(qint64 year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A cursor over the text with the few reads the grammar needs.
struct Reader
{
    std::string_view text;
    size_t pos = 0;

    bool atEnd() const { return pos == text.size(); }
    char peek() const { return atEnd() ? '\0' : text[pos]; }
    bool accept(char c)
    {
        if (peek() != c)
            return false;
        ++pos;
        return true;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    // Exactly `count` digits.
    std::optional<qint64> digits(int count)
    {
        // pos never passes the end, so this subtraction cannot wrap. A failed read leaves the
        // cursor where it was.
        if (text.size() - pos < size_t(count))
            return std::nullopt;
        qint64 value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text[pos + size_t(i)];
            if (!isDigit(c))
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += size_t(count);
        return value;
    }
};

} // namespace

std::optional<IsoDateTime> IsoDateTime::parse(std::string_view text)
{
    Reader r{text};

    // Year: four digits, or a sign and six digits (the expanded form this type also writes).
    qint64 year = 0;
    if (r.peek() == '+' || r.peek() == '-') {
        const bool negative = r.peek() == '-';
        ++r.pos;
        const auto y = r.digits(6);
        if (!y || (negative && *y == 0))
            return std::nullopt;
        year = negative ? -*y : *y;
    } else {
        const auto y = r.digits(4);
        if (!y)
            return std::nullopt;
        year = *y;
    }
    // The first dash settles the form: 2024-0131 fails for want of the second one, while 20240131
    // needs none.
    const bool extendedDate = r.accept('-');
    const auto month = r.digits(2);
    if (!month || (extendedDate && !r.accept('-')))
        return std::nullopt;
    const auto day = r.digits(2);
    // The month is tested before daysInMonth() uses it, since two digits can also read as 0 or 99.
    if (!day || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(year, int(*month)))
        return std::nullopt;

    qint64 hour = 0, minute = 0, second = 0, micros = 0;
    bool utc = false;
    qint64 offsetMinutes = 0;
    if (!r.atEnd()) {
        const char separator = r.peek();
        if (separator != 'T' && separator != 't' && separator != ' ')
            return std::nullopt;
        ++r.pos;
        const auto h = r.digits(2);
        if (!h)
            return std::nullopt;
        hour = *h;
        const bool extendedTime = r.accept(':');
        if (extendedTime || Reader::isDigit(r.peek())) {
            const auto m = r.digits(2);
            if (!m)
                return std::nullopt;
            minute = *m;
            if (r.accept(':') || (!extendedTime && Reader::isDigit(r.peek()))) {
                const auto s = r.digits(2);
                if (!s)
                    return std::nullopt;
                second = *s;
                if (r.accept('.') || r.accept(',')) {
                    if (!Reader::isDigit(r.peek()))
                        return std::nullopt;
                    int count = 0;
                    while (Reader::isDigit(r.peek())) {
                        if (count < 6) {
                            micros = micros * 10 + (r.peek() - '0');
                            ++count;
                        }
                        ++r.pos;
                    }
                    // Pads a short fraction to six digits, so ".5" becomes 500000 microseconds.
                    for (; count < 6; ++count)
                        micros *= 10;
                }
            }
        }
        // A leap second, written as :60, is refused as well.
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;

        if (r.accept('Z') || r.accept('z')) {
            utc = true;
        } else if (r.peek() == '+' || r.peek() == '-') {
            const int sign = r.peek() == '-' ? -1 : 1;
            ++r.pos;
            const auto oh = r.digits(2);
            if (!oh)
                return std::nullopt;
            qint64 om = 0;
            if (r.accept(':') || Reader::isDigit(r.peek())) {
                const auto m = r.digits(2);
                if (!m)
                    return std::nullopt;
                om = *m;
            }
            if (*oh > 23 || om > 59)
                return std::nullopt;
            utc = true;
            offsetMinutes = sign * (*oh * 60 + om);
        }
    }
    if (!r.atEnd())
        return std::nullopt;

    IsoDateTime value;
    value.m_utc = utc;
    value.m_days = daysFromCivil(year, int(*month), int(*day));
    value.m_micros = ((hour * 60 + minute - offsetMinutes) * 60 + second) * 1'000'000 + micros;
    // An offset can move the instant into the day before or after.
    if (value.m_micros < 0) {
        // 2024-01-01T00:30+02:00 comes to minus 90 minutes here and becomes 22:30 on 2023-12-31.
        // One day's correction is enough because offsets stay below 24 hours.
        value.m_micros += kMicrosPerDay;
        --value.m_days;
    } else if (value.m_micros >= kMicrosPerDay) {
        value.m_micros -= kMicrosPerDay;
        ++value.m_days;
    }
    // Checked after the offset is applied, because that can carry the last hours of year 999999
    // into a year of seven digits.
    const qint64 writtenYear = civilFromDays(value.m_days).year;
    if (writtenYear > kMaxYear || writtenYear < -kMaxYear)
        return std::nullopt;
    return value;
}

std::string IsoDateTime::toString() const
{
    const Civil c = civilFromDays(m_days);
    const qint64 ms = m_micros / 1000;
    // 123456 microseconds split into ms 123 and us 456, printed as ".123456"; with us at 0 only
    // ".123" is written.
    const int us = int(m_micros % 1000);
    char buffer[48];
    int n = 0;
    if (c.year >= 0 && c.year <= 9999)
        n = std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(c.year));
    else
        n = std::snprintf(buffer, sizeof buffer, "%c%06lld", c.year < 0 ? '-' : '+',
                          static_cast<long long>(c.year < 0 ? -c.year : c.year));
    n += std::snprintf(buffer + n, sizeof buffer - size_t(n), "-%02d-%02dT%02lld:%02lld:%02lld.%03lld", c.month, c.day,
                       ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
    if (us != 0)
        n += std::snprintf(buffer + n, sizeof buffer - size_t(n), "%03d", us);
    // Overwrites the terminating NUL, which is harmless because the string is built from the
    // length n.
    if (m_utc)
        buffer[n++] = 'Z';
    return std::string(buffer, size_t(n));
}

QDateTime IsoDateTime::toQDateTime() const
{
    // Day 0, 1970-01-01, is Julian day 2440588.
    const QDate date = QDate::fromJulianDay(m_days + 2440588);
    const QTime time = QTime::fromMSecsSinceStartOfDay(int(m_micros / 1000));
    return QDateTime(date, time, m_utc ? Qt::UTC : Qt::LocalTime);
}

} // namespace lumivane
