/*
 * Text passes through a fixed chain of replacements: secrets first, then token and e-mail
 * patterns, then an IPv4 and an IPv6 pass that each rebuild it. isPublicAddress picks the
 * addresses to hide, so private and local ones stay readable. Numbering starts over with each
 * call.
 */
#include "app/control/report_redaction.h"

#include "app/core/debug_log.h"

#include <QHash>
#include <QRegularExpression>

namespace lumivane {

bool isPublicAddress(const QHostAddress &address)
{
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast() ||
        address.isBroadcast() || address.isUniqueLocalUnicast() || address.isSiteLocal())
        return false;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // also an IPv4-mapped IPv6 address
    if (isV4) {
        const auto within = [v4](quint32 network, int bits) { return (v4 >> (32 - bits)) == (network >> (32 - bits)); };
        return !(within(0x00000000, 8) || within(0x0A000000, 8) || within(0x64400000, 10) || within(0xAC100000, 12) ||
                 within(0xC0A80000, 16) || within(0xA9FE0000, 16) || within(0xF0000000, 4));
    }
    return address != QHostAddress(QHostAddress::AnyIPv6);
}

QString redactReport(const QString &text)
{
    QString out = redactSecrets(text);
    // Bearer tokens and token headers, whatever their shape; the backend's tokens ("12|" and letters).
    static const QRegularExpression bearer(QStringLiteral(R"((?i)(\bbearer\s+)[^\s"',;]+)"));
    // Takes the rest of the line, because a header value may hold blanks: "Authorization: Basic
    // abc" becomes "Authorization: [redacted]".
    static const QRegularExpression tokenHeader(QStringLiteral(R"((?i)(\b(?:x-api-token|authorization)\s*[:=]\s*)[^\r\n"]+)"));
    // The lookahead leaves values already marked, and those that open with a parenthesis, as they
    // are.
    static const QRegularExpression keyValue(
        QStringLiteral(R"((?i)(\b[\w-]*(?:token|password|passwd|secret|psk)[\w-]*\s*[:=]\s*)(?!\[redacted\]|\()[^\s"',;]+)"));
    static const QRegularExpression backendToken(QStringLiteral(R"(\b\d{1,4}\|[A-Za-z0-9]{20,}\b)"));
    static const QRegularExpression email(QStringLiteral(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})"));
    out.replace(bearer, QStringLiteral("\\1[redacted]"));
    out.replace(tokenHeader, QStringLiteral("\\1[redacted]"));
    out.replace(keyValue, QStringLiteral("\\1[redacted]"));
    out.replace(backendToken, QStringLiteral("[redacted]"));
    out.replace(email, QStringLiteral("[e-mail]"));

    // Addresses: candidates by shape, then the parser decides what is an address at all.
    static const QRegularExpression v4(QStringLiteral(R"((?<![\w.])(\d{1,3}(?:\.\d{1,3}){3})(?![\w.]))"));
    static const QRegularExpression v6(
        QStringLiteral(R"((?<![\w:.])([0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?:\.\d{1,3}){0,3})(?![\w:]))"));
    QHash<QString, int> numbers[2];
    for (int family = 0; family < 2; ++family) {
        const QRegularExpression &shape = family == 0 ? v4 : v6;
        QString result;
        qsizetype from = 0;
        for (auto it = shape.globalMatch(out); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString candidate = match.captured(1);
            const QHostAddress address(candidate);
            // "12:30:45" has the IPv6 shape but parses to a null address and stays. Skipped
            // candidates leave `from` alone, so they are copied with the next piece.
            if (address.isNull() || !isPublicAddress(address))
                continue;
            // Keyed by the parsed form, so two spellings of one IPv6 address share a number. The
            // lookup inserts a zero entry before size() is read, so the first address gets 1.
            int &number = numbers[family][address.toString()];
            if (number == 0)
                number = int(numbers[family].size());
            result += out.mid(from, match.capturedStart(1) - from);
            result += QStringLiteral("[public IPv%1 %2]").arg(family == 0 ? 4 : 6).arg(number);
            from = match.capturedEnd(1);
        }
        result += out.mid(from);
        out = result;
    }
    return out;
}

} // namespace lumivane
