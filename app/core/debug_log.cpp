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
    // Qt 6.4 has no state location yet; follow the XDG rule by hand.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/lumivane/lumivane.log");
}

void debugLog(const QString &line)
{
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
    // key = value lines of a configuration, and "key": "value" members of a JSON body.
    static const QRegularExpression configLine(QStringLiteral(R"((?im)^(\s*(?:PrivateKey|PresharedKey)\s*=\s*)[^\r\n]*)"));
    static const QRegularExpression jsonMember(QStringLiteral(
        R"re((?i)("(?:private_?key|preshared_?key|privateKey|presharedKey|token|access_token|api_?token|password|pass)"\s*:\s*")(?:[^"\\]|\\.)*("))re"));
    // The same lines inside a JSON text, where a line ends with an escaped "\n" and the first line
    // begins right after the opening quote.
    static const QRegularExpression escapedConfigLine(
        QStringLiteral(R"re((?i)((?:^|\\n|")\s*(?:PrivateKey|PresharedKey)\s*=\s*)(?:(?!\\n)[^"])*)re"));
    // A text cut inside a character (a lone surrogate) matches no pattern at all and would pass
    // unredacted: such a character becomes a replacement character first.
    QString out = text.isValidUtf16() ? text : QString::fromUtf8(text.toUtf8());
    out.replace(configLine, QStringLiteral("\\1[redacted]"));
    out.replace(jsonMember, QStringLiteral("\\1[redacted]\\2"));
    out.replace(escapedConfigLine, QStringLiteral("\\1[redacted]"));
    return out;
}

} // namespace lumivane
