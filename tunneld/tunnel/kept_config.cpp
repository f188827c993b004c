/*
 * Keeps a tunnel configuration on disk as one line of JSON, its rendered text beside the SHA-256
 * of that text. Reading hands it back only when the text matches its stored digest and, parsed and
 * rendered again, still gives that digest. Both directions use the same size limit.
 */
#include "tunnel/kept_config.h"

#include "system/private_file.h"

#include <QCryptographicHash>
#include <QFile>

#include <nlohmann/json.hpp>

namespace lumivane::tunneld {

QByteArray KeptConfig::digestOf(const TunnelConfig &config)
{
    return QCryptographicHash::hash(config.render().toUtf8(), QCryptographicHash::Sha256);
}

QString KeptConfig::write(const TunnelConfig &config) const
{
    const QByteArray text = config.render().toUtf8();
    // The digest tells a file cut short or written over from the one written here.
    nlohmann::ordered_json json{
        {"sha256", QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().toStdString()},
        {"config", text.toStdString()},
    };
    const QByteArray data = QByteArray::fromStdString(json.dump()) + '\n';
    // Measured after JSON escaping, where a line break in the text takes two bytes; exactly
    // 1048576 bytes still passes.
    if (data.size() > kMaxBytes)
        return QStringLiteral("the configuration would take %1 bytes in %2, more than the %3 it may").arg(data.size()).arg(m_path).arg(kMaxBytes);
    return replacePrivateFile(m_path, data);
}

KeptConfig::ReadResult KeptConfig::read() const
{
    ReadResult result;
    QString why;
    const std::optional<QByteArray> data = readPrivateFile(m_path, kMaxBytes, &why);
    if (!data) {
        result.error = why; // empty when there is no file
        return result;
    }
    // Without exceptions, malformed JSON gives a value that is no object, so both members read as
    // empty and the file counts as damaged.
    const auto json = nlohmann::json::parse(data->constBegin(), data->constEnd(), nullptr, false);
    const auto member = [&json](const char *name) {
        const auto found = json.is_object() ? json.find(name) : json.end();
        return found != json.end() && found->is_string() ? QByteArray::fromStdString(found->get<std::string>()) : QByteArray();
    };
    const QByteArray text = member("config");
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    // Empty text needs its own test: stored with the digest of nothing, it would match.
    if (text.isEmpty() || QByteArray::fromHex(member("sha256")) != digest) {
        result.error = QStringLiteral("%1 is damaged").arg(m_path);
        return result;
    }
    const ConfigParseResult parsed = parseTunnelConfig(QString::fromUtf8(text));
    // Rendering again ensures that the digest returned equals digestOf() of the configuration
    // returned.
    if (!parsed.config || digestOf(*parsed.config) != digest) {
        result.error = QStringLiteral("%1 holds no configuration the daemon would bring up").arg(m_path);
        return result;
    }
    result.config = parsed.config;
    result.digest = digest;
    return result;
}

void KeptConfig::remove() const
{
    // Does nothing when there is no file.
    QFile::remove(m_path);
}

} // namespace lumivane::tunneld
