#pragma once

#include "tunnel/tunnel_config.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumivane::tunneld {

// The configuration of the tunnel the user wants, kept so that a daemon started after a crash can
// still bring that tunnel back by itself: rebuild it, look its endpoint names up again. It holds
// the private key, so it lives in the root-only state folder (0700), in a file of root's alone
// (0600), under /run (never past a reboot), and goes when the user stops. Nothing of it is logged.
class KeptConfig
{
public:
    static constexpr const char *kSuffix = ".config";
    // The largest configuration a start may carry renders well under this.
    static constexpr qsizetype kMaxBytes = 1024 * 1024;

    explicit KeptConfig(QString path) : m_path(std::move(path)) {}

    QString path() const { return m_path; }
    // Empty, or why it could not be kept.
    QString write(const TunnelConfig &config) const;

    struct ReadResult
    {
        std::optional<TunnelConfig> config;
        QByteArray digest; // SHA-256 of the rendered configuration, as the tunnel's record has it
        QString error;     // there is a file, and it cannot be trusted
    };
    ReadResult read() const;
    void remove() const;

    static QByteArray digestOf(const TunnelConfig &config);

private:
    QString m_path;
};

} // namespace lumivane::tunneld
