#include "app/core/debug_log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdio>

namespace lumivane {
namespace {

DebugLogSink &currentSink()
{
    static DebugLogSink sink;
    return sink;
}

QFile *logFile()
{
    static QFile *file = [] {
        const QString path = debugLogFilePath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        auto *f = new QFile(path);
        if (!f->open(QIODevice::Append | QIODevice::Text)) {
            std::fprintf(stderr, "cannot write the debug log %s: %s\n", qPrintable(path), qPrintable(f->errorString()));
            delete f;
            return static_cast<QFile *>(nullptr);
        }
        f->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return f;
    }();
    return file;
}

} // namespace

QString debugLogFilePath()
{
#ifdef Q_OS_WIN
    // The Windows client runs elevated: where it writes comes from the system's known folders
    // (which Qt asks for), never from the environment, which the user sets.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/lumivane/lumivane.log");
#else
    // Qt 6.4 has no state location yet; follow the XDG rule by hand.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/lumivane/lumivane.log");
#endif
}

void debugLog(const QString &text)
{
    // Callers redact what they know to be secret; this catches what slipped through.
    const QString line = redactSecrets(text);
    if (const auto &sink = currentSink()) {
        sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, bytes.size(), stderr);
    if (QFile *file = logFile()) {
        file->write(bytes);
        file->flush();
    }
}

DebugLogSink setDebugLogSink(DebugLogSink sink)
{
    return std::exchange(currentSink(), std::move(sink));
}

QString redactSecrets(const QString &text)
{
    // Blanks within a line: spaces and tabs, plain or escaped inside a JSON text.
    // key = value lines of a configuration.
    static const QRegularExpression configLine(QStringLiteral(R"((?im)^([ \t]*(?:PrivateKey|PresharedKey)[ \t]*=[ \t]*)[^\r\n]*)"));
    // The same lines inside a JSON text, where a line ends with an escaped "\n" or "\r" and the
    // first line begins right after the opening quote.
    static const QRegularExpression escapedConfigLine(QStringLiteral(
        R"re((?i)((?:^|\\n|\\r|")(?:[ \t]|\\t)*(?:PrivateKey|PresharedKey)(?:[ \t]|\\t)*=(?:[ \t]|\\t)*)(?:(?!\\[nrt"])[^"])*)re"));
    // The backstops. Any member whose name speaks of a secret, however it is spelled
    // ("refresh_token", "accessToken", "client_private_key", ...): its string or number value.
    static const QRegularExpression jsonMember(QStringLiteral(
        R"re((?i)("(?:[^"\\]*(?:token|secret|password|private|preshared)[^"\\]*|pass|psk)"\s*:\s*)(?:"(?:[^"\\]|\\.)*"|-?[0-9][0-9.eE+-]*))re"));
    // The same inside a JSON document that was itself quoted into a JSON string, where the quotes
    // are escaped: {"body":"{\"token\":\"...\"}"}.
    static const QRegularExpression quotedJsonMember(QStringLiteral(
        R"re((?i)(\\"(?:[^"\\]*(?:token|secret|password|private|preshared)[^"\\]*|pass|psk)\\"\s*:\s*)\\"(?:\\\\\\"|\\\\|\\[^"\\]|[^"\\])*\\")re"));
    // Anything shaped like a WireGuard key: 32 bytes in base64, 43 characters and "=" (slashes
    // may come escaped from a JSON writer).
    static const QRegularExpression keyShape(
        QStringLiteral(R"((?<![A-Za-z0-9+/])(?:[A-Za-z0-9+]|\\?/){43}=(?![A-Za-z0-9+/=]))"));
    // A text cut inside a character (a lone surrogate) matches no pattern at all and would pass
    // unredacted: such a character becomes a replacement character first.
    QString out = text.isValidUtf16() ? text : QString::fromUtf8(text.toUtf8());
    out.replace(configLine, QStringLiteral("\\1[redacted]"));
    out.replace(escapedConfigLine, QStringLiteral("\\1[redacted]"));
    out.replace(quotedJsonMember, QStringLiteral("\\1\\\"[redacted]\\\""));
    out.replace(jsonMember, QStringLiteral("\\1\"[redacted]\""));
    out.replace(keyShape, QStringLiteral("[redacted]"));
    return out;
}

} // namespace lumivane
