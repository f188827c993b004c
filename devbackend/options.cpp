/*
 * Turns the command line into a checked set of options, a help text or one error message.
 * parseOptions() first lets Qt split the arguments, then reads the listen addresses, which decide
 * the roles to serve, and then applies the rules of each role. The first broken rule ends the
 * work, and options are handed back only once they have passed every check. Startup code depends
 * on this and dereferences values that these rules guarantee.
 */
#include "options.h"

#include "node_service.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace lumivane::devbackend {

std::optional<ListenAddress> parseListenAddress(const QString &text, std::optional<quint16> defaultPort)
{
    QString host = text;
    QString portText;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        // In "[::1]:8443" the closing bracket is at index 4, so the host is the three characters
        // "::1" and the rest is ":8443".
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            // Only a port may follow the bracket, so "[::1]8443" is refused.
            if (!rest.startsWith(u':'))
                return std::nullopt;
            portText = rest.mid(1);
        }
    } else if (text.count(u':') == 1) {
        // A single colon separates host and port. Text with several colons and no brackets is left
        // whole and read as an IPv6 address without a port, because its last group could not be
        // told from a port.
        host = text.section(u':', 0, 0);
        portText = text.section(u':', 1);
    }
    QHostAddress address;
    // setAddress() takes literal addresses only and does no lookup. IPv6 zone suffixes such as
    // %eth0 are turned away as well.
    if (!address.setAddress(host) || host.contains(u'%'))
        return std::nullopt;
    if (portText.isEmpty()) {
        if (!defaultPort)
            return std::nullopt;
        return ListenAddress{address, *defaultPort};
    }
    bool ok = false;
    // Read into a wider type so that 70000 is refused; cast straight to 16 bits it would become
    // 4464. Port 0 passes and asks the system for a free one.
    const uint port = portText.toUInt(&ok);
    if (!ok || port > 65535)
        return std::nullopt;
    return ListenAddress{address, quint16(port)};
}

// Takes the arguments without the program name. The result has help set, or options filled, or
// neither and an error text. It neither prints nor exits, which leaves output and exit codes to
// main.
ParsedOptions parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local development backend: the account backend, a VPN node's provisioning interface, a public-IP echo\n"
                       "and a speed probe, each started by its --*-listen option. Tokens are read from files so that they do\n"
                       "not show in the process list. A listen port of 0 picks a free port; the chosen URLs are printed."));
    // Declared like any other option instead of through addHelpOption(), as the help text is
    // returned to the caller.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption backend(
        QStringLiteral("backend-listen"),
        QStringLiteral("Serve the account backend on ADDRESS:PORT (HTTPS; plain HTTP only on loopback)."),
        QStringLiteral("address:port"));
    const QCommandLineOption cert(QStringLiteral("tls-cert"), QStringLiteral("PEM certificate (chain) of the account backend."),
                                  QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("tls-key"), QStringLiteral("PEM private key of the account backend."),
                                 QStringLiteral("file"));
    const QCommandLineOption users(QStringLiteral("users"), QStringLiteral("SQLite file of the accounts (created when missing)."),
                                   QStringLiteral("file"));
    const QCommandLineOption catalogue(QStringLiteral("catalogue"), QStringLiteral("JSON file of the server catalogue."),
                                       QStringLiteral("file"));
    const QCommandLineOption generate(QStringLiteral("generate"),
                                      QStringLiteral("Serve a generated catalogue of N locations instead."), QStringLiteral("N"));
    const QCommandLineOption fallbackToken(QStringLiteral("fallback-api-token-file"),
                                           QStringLiteral("File holding the API token that also opens the catalogue."),
                                           QStringLiteral("file"));
    const QCommandLineOption nodeDomain(
        QStringLiteral("node-domain"),
        QStringLiteral("Domain of the generated catalogue's nodes (default: the node role's address)."), QStringLiteral("host"));
    const QCommandLineOption nodeIp(QStringLiteral("node-ip"),
                                    QStringLiteral("\"ip_address\" of the generated nodes (default: the node domain)."),
                                    QStringLiteral("address"));
    const QCommandLineOption publicUrl(
        QStringLiteral("public-url"),
        QStringLiteral("Base URL under which clients reach the backend, for flag pictures (default: its listen URL)."),
        QStringLiteral("url"));
    const QCommandLineOption node(
        QStringLiteral("node-listen"),
        QStringLiteral("Serve a node's provisioning interface on ADDRESS[:PORT] (port 5000 by default)."),
        QStringLiteral("address[:port]"));
    const QCommandLineOption nodeToken(QStringLiteral("node-api-token-file"),
                                       QStringLiteral("File holding the node's X-API-Token."), QStringLiteral("file"));
    const QCommandLineOption wgInterface(
        QStringLiteral("wg-interface"),
        QStringLiteral("WireGuard interface that new clients are added to as peers (its key and port are used)."),
        QStringLiteral("name"));
    const QCommandLineOption nodeKey(
        QStringLiteral("node-key-file"),
        QStringLiteral("File holding the node's WireGuard private key (base64) when no interface is given; default: a new key."),
        QStringLiteral("file"));
    const QCommandLineOption endpoint(
        QStringLiteral("endpoint"),
        QStringLiteral(
            "Endpoint written into client configurations (default: the node's address, port 51820 or the interface's)."),
        QStringLiteral("host:port"));
    const QCommandLineOption network(
        QStringLiteral("tunnel-network"),
        QStringLiteral("IPv4 network of tunnel addresses; the node has the first (default 10.7.0.0/24)."),
        QStringLiteral("cidr"));
    const QCommandLineOption dns(QStringLiteral("client-dns"),
                                 QStringLiteral("DNS server for client configurations (repeatable)."), QStringLiteral("address"));
    const QCommandLineOption echo(QStringLiteral("echo-listen"), QStringLiteral("Serve the public-IP echo on ADDRESS:PORT."),
                                  QStringLiteral("address:port"));
    const QCommandLineOption probe(QStringLiteral("probe-listen"), QStringLiteral("Serve the speed probe on ADDRESS:PORT."),
                                   QStringLiteral("address:port"));
    const QCommandLineOption probeSize(QStringLiteral("probe-size"),
                                       QStringLiteral("Size of the probe page in bytes (default 1048576)."),
                                       QStringLiteral("bytes"));
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("Do not log each request."));
    // An option has to be in this list before isSet() and value() can be asked about it.
    parser.addOptions({help,       backend, cert,      key,   users,     catalogue,   generate, fallbackToken,
                       nodeDomain, nodeIp,  publicUrl, node,  nodeToken, wgInterface, nodeKey,  endpoint,
                       network,    dns,     echo,      probe, probeSize, quiet});

    ParsedOptions result;
    // Leaves result.options empty, which is how main recognises a failure.
    auto fail = [&](const QString &error) {
        result.error = error;
        return result;
    };
    // parse() reports errors through its return value, where process() would end the program. It
    // expects the program name as first entry, so one is put in front.
    if (!parser.parse(QStringList{QStringLiteral("lumivane-devbackend")} + arguments))
        return fail(parser.errorText());
    // Comes before the other rules, so --help works without any role. An unknown option is still
    // reported first.
    if (parser.isSet(help)) {
        result.help = true;
        result.usage = parser.helpText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    // value() would silently take the last of several values, so repeats are refused. --client-dns
    // is left out because it may be repeated, and --help and --quiet because they take no value.
    for (const QCommandLineOption &single :
         {backend, cert, key, users, catalogue, generate, fallbackToken, nodeDomain, nodeIp, publicUrl, node, nodeToken,
          wgInterface, nodeKey, endpoint, network, echo, probe, probeSize})
        if (parser.values(single).size() > 1)
            return fail(QStringLiteral("--%1 is given more than once").arg(single.names().constFirst()));

    Options o;
    // Ties a listen option to the field it fills. The references point at locals of this function,
    // so a Role must not outlive the call.
    struct Role
    {
        const QCommandLineOption &option;
        std::optional<ListenAddress> &target;
        std::optional<quint16> defaultPort;
    };
    for (const Role &role : {Role{backend, o.backend, std::nullopt}, Role{node, o.node, quint16(5000)},
                             Role{echo, o.echo, std::nullopt}, Role{probe, o.probe, std::nullopt}}) {
        if (!parser.isSet(role.option))
            continue;
        const QString text = parser.value(role.option);
        role.target = parseListenAddress(text, role.defaultPort);
        // The port in the message is only an example: the role's default if it has one, otherwise
        // 8443.
        if (!role.target)
            return fail(QStringLiteral("--%1 \"%2\" is not %3 (for example 127.0.0.1:%4)")
                            .arg(role.option.names().constFirst(), text, role.option.valueName())
                            .arg(role.defaultPort ? *role.defaultPort : 8443));
    }
    // Without a role the process would run and serve nothing.
    if (!o.backend && !o.node && !o.echo && !o.probe)
        return fail(QStringLiteral(
            "no role to serve: give at least one of --backend-listen, --node-listen, --echo-listen, --probe-listen"));

    // An option that was not given reads as empty text, and the checks below take empty as
    // missing; "--users=" is therefore treated like no --users at all.
    o.tlsCertificate = parser.value(cert);
    o.tlsKey = parser.value(key);
    o.usersDatabase = parser.value(users);
    o.catalogueFile = parser.value(catalogue);
    o.fallbackApiTokenFile = parser.value(fallbackToken);
    o.nodeDomain = parser.value(nodeDomain);
    o.nodeIp = parser.value(nodeIp);
    o.publicUrl = parser.value(publicUrl);
    o.nodeApiTokenFile = parser.value(nodeToken);
    o.wgInterface = parser.value(wgInterface);
    o.nodeKeyFile = parser.value(nodeKey);
    o.endpoint = parser.value(endpoint);
    // Assigned only when given, so that the default held in Options survives.
    if (parser.isSet(network))
        o.tunnelNetwork = parser.value(network);
    o.clientDns = parser.values(dns);
    o.quiet = parser.isSet(quiet);

    if (o.backend) {
        // The two emptiness tests differ exactly when one file is given without the other.
        if (o.tlsCertificate.isEmpty() != o.tlsKey.isEmpty())
            return fail(QStringLiteral("--tls-cert and --tls-key go together: give both or neither"));
        // Account tokens would otherwise cross the network unencrypted.
        if (o.tlsCertificate.isEmpty() && !o.backend->address.isLoopback())
            return fail(QStringLiteral(
                            "the account backend serves plain HTTP only on loopback; give --tls-cert and --tls-key to serve %1")
                            .arg(parser.value(backend)));
        if (o.usersDatabase.isEmpty())
            return fail(QStringLiteral("the account backend needs --users FILE (an SQLite file, created when missing)"));
        // Both sides are true when neither option is given and both are false when both are given,
        // so equality covers the two wrong cases. With only one of them the sides differ and the
        // check passes.
        if (o.catalogueFile.isEmpty() == !parser.isSet(generate))
            return fail(QStringLiteral("the account backend needs exactly one of --catalogue FILE and --generate N"));
        if (parser.isSet(generate)) {
            bool ok = false;
            const int n = parser.value(generate).toInt(&ok);
            // toInt() also clears ok for numbers too large for an int. Zero is allowed and asks
            // for an empty catalogue.
            if (!ok || n < 0 || n > 100000)
                return fail(
                    QStringLiteral("--generate \"%1\" must be a whole number from 0 to 100000").arg(parser.value(generate)));
            o.generate = n;
            // The generated entries need a host to point at. Startup falls back to the node role's
            // address, which exists only if that role is served here.
            if (o.nodeDomain.isEmpty() && !o.node)
                return fail(QStringLiteral("--generate needs --node-domain when this process serves no node"));
        }
    } else {
        // Options of a role that is not served are refused instead of ignored, so a forgotten
        // --backend-listen is noticed.
        for (const QCommandLineOption &option :
             {cert, key, users, catalogue, generate, fallbackToken, nodeDomain, nodeIp, publicUrl})
            if (parser.isSet(option))
                return fail(
                    QStringLiteral("--%1 belongs to the account backend; add --backend-listen").arg(option.names().constFirst()));
    }

    if (o.node) {
        if (o.nodeApiTokenFile.isEmpty())
            return fail(QStringLiteral("the node needs --node-api-token-file FILE (the X-API-Token it accepts)"));
        // Only tests the text; startup parses it again and dereferences the result without a check
        // of its own.
        if (!TunnelNetwork::parse(o.tunnelNetwork))
            return fail(QStringLiteral(
                            "--tunnel-network \"%1\" must be an IPv4 network with a prefix from /8 to /30, such as 10.7.0.0/24")
                            .arg(o.tunnelNetwork));
        // Each names a different source for the node's key, so giving both would leave the choice
        // unclear.
        if (!o.wgInterface.isEmpty() && !o.nodeKeyFile.isEmpty())
            return fail(
                QStringLiteral("--node-key-file and --wg-interface exclude each other: with an interface its own key is used"));
        // Linux limits interface names to 15 characters. Compiled once and kept for later calls.
        static const QRegularExpression interfaceName(QStringLiteral("^[A-Za-z0-9_=+.-]{1,15}$"));
        // The pattern allows a dash anywhere, but the name becomes an argument of wg, where a
        // leading dash would look like an option.
        if (!o.wgInterface.isEmpty() && (!interfaceName.match(o.wgInterface).hasMatch() || o.wgInterface.startsWith(u'-')))
            return fail(QStringLiteral("--wg-interface \"%1\" is not an interface name (1 to 15 letters, digits or _=+.-)")
                            .arg(o.wgInterface));
        if (o.node->address.isEqual(QHostAddress::AnyIPv4) && o.endpoint.isEmpty())
            return fail(QStringLiteral("a node listening on every address needs --endpoint HOST:PORT for client configurations"));
        for (const QString &server : o.clientDns)
            if (QHostAddress(server).isNull())
                return fail(QStringLiteral("--client-dns \"%1\" must be an IP address").arg(server));
    } else {
        // The same rule as for the backend: node options without a node are an error.
        for (const QCommandLineOption &option : {nodeToken, wgInterface, nodeKey, endpoint, network, dns})
            if (parser.isSet(option))
                return fail(QStringLiteral("--%1 belongs to the node; add --node-listen").arg(option.names().constFirst()));
    }

    // When the option is absent, the default size in Options stays.
    if (parser.isSet(probeSize)) {
        bool ok = false;
        o.probeSize = parser.value(probeSize).toLongLong(&ok);
        // The upper limit is 1 GiB, as the page is held in memory as a whole. Zero is allowed and
        // gives an empty page.
        if (!ok || o.probeSize < 0 || o.probeSize > 1024LL * 1024 * 1024)
            return fail(QStringLiteral("--probe-size \"%1\" must be a number of bytes from 0 to 1073741824")
                            .arg(parser.value(probeSize)));
        if (!o.probe)
            return fail(QStringLiteral("--probe-size belongs to the probe; add --probe-listen"));
    }
    // Filled only at this point, so a caller that finds options set knows that no check failed.
    result.options = o;
    return result;
}

} // namespace lumivane::devbackend
