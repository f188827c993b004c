#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumivane::devbackend {

struct ListenAddress
{
    QHostAddress address;
    quint16 port = 0;
};

// Everything the command line says, checked for form (files are read later, at start).
struct Options
{
    std::optional<ListenAddress> backend, node, echo, probe;

    // account backend
    QString tlsCertificate, tlsKey;
    QString usersDatabase;
    QString catalogueFile;
    std::optional<int> generate;
    QString fallbackApiTokenFile;
    QString nodeDomain; // domain of generated nodes
    QString nodeIp;     // their "ip_address"
    QString publicUrl;  // base of flag URLs in generated catalogues

    // node
    QString nodeApiTokenFile;
    QString wgInterface;
    QString nodeKeyFile;
    QString endpoint;
    QString tunnelNetwork = QStringLiteral("10.7.0.0/24");
    QStringList clientDns;

    // probe
    qint64 probeSize = 1024 * 1024;

    bool quiet = false;
};

struct ParsedOptions
{
    std::optional<Options> options;
    QString error;     // a bad command line: what is wrong and how to fix it
    bool help = false; // --help: print `usage` and stop
    QString usage;
};

// Parses the arguments after the program name.
ParsedOptions parseOptions(const QStringList &arguments);

// "127.0.0.1:8443", "[::1]:8443"; a bare address takes `defaultPort` when there is one.
std::optional<ListenAddress> parseListenAddress(const QString &text, std::optional<quint16> defaultPort);

} // namespace lumivane::devbackend
