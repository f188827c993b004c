/*
 * Converts timestamps and indexes to and from their stored text. Reading is strict: text in
 * another form gives nullopt, not a guess.
 */
#include "app/storage/value_formats.h"

#include <QRegularExpression>

#include <chrono>

namespace lumivane {

LocalTimestamp LocalTimestamp::now()
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The microsecond count is split in two: 1700000000123456 gives 1700000000123 milliseconds and
    // 456 left over.
    return {QDateTime::fromMSecsSinceEpoch(us / 1000, Qt::LocalTime), int(us % 1000)};
}

QString LocalTimestamp::toText() const
{
    QString text = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // Padding to three digits keeps the place value: 45 is written as "045", which fromText reads
    // back as 45.
    if (microseconds != 0)
        text += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    return text;
}

std::optional<LocalTimestamp> LocalTimestamp::fromText(const QString &text)
{
    static const QRegularExpression form(QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})(\d{3})?$)"));
    const auto m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern checks only digit counts; 2024-02-30 matches it and is turned down by isValid.
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), m.captured(7).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return LocalTimestamp{QDateTime(date, time, Qt::LocalTime), m.captured(8).isEmpty() ? 0 : m.captured(8).toInt()};
}

QString indexToText(int index)
{
    return QString::number(index);
}

std::optional<int> indexFromText(const QString &text)
{
    // At most nine digits, so the largest value, 999999999, fits an int; "007" is refused.
    static const QRegularExpression digits(QStringLiteral("^(0|[1-9][0-9]{0,8})$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    return text.toInt();
}

} // namespace lumivane
