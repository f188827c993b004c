// lumivane-devbackend: the peers the client talks to, for tests, benchmarks and the demo.
#include "account_backend.h"
#include "catalogue.h"
#include "http_endpoint.h"
#include "node_service.h"
#include "options.h"
#include "user_store.h"
#include "wireguard_keys.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>

#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumivane::devbackend;

namespace {

// Self-pipe for signals: onSignal writes to end 1 and the notifier in quitOnSignals watches end 0.
// Both ends stay -1 until quitOnSignals opens them.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. Qt
// calls, allocation and stdio could deadlock here, so quitting is left to the event loop.
void onSignal(int)
{
    // The value is never looked at; that the socket becomes readable is the whole message.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Ends the event loop on SIGINT and SIGTERM, so the users database is closed properly.
void quitOnSignals(QCoreApplication &app)
{
    // When no socket pair can be had, the handlers are not installed and both signals keep their
    // default action of ending the process at once.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    // A signal that arrives while start() is still working leaves its byte in the socket, so the
    // event loop quits as soon as main enters it.
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { app.quit(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the handler resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Thrown by start() and its helpers to give up startup; main prints the message to stderr and
// exits with code 1.
struct StartError
{
    QString message;
};

// Returns the file's content without surrounding white space, so the newline an editor leaves at
// the end does not become part of the secret. Throws StartError when the file is unreadable or
// blank; the secret itself stays out of the messages, which carry only its kind and path.
QByteArray readSecretFile(const QString &path, const QString &what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StartError{QStringLiteral("%1 file %2 cannot be read (%3)").arg(what, path, file.errorString())};
    // Bytes past the first 4096 are ignored, and line breaks inside the text are kept.
    const QByteArray value = file.read(4096).trimmed();
    if (value.isEmpty())
        throw StartError{QStringLiteral("%1 file %2 is empty; put the token on its first line").arg(what, path)};
    return value;
}

// Builds the server-side TLS setup from the two PEM files, throwing StartError at the first one
// that cannot be used.
QSslConfiguration loadTls(const Options &o)
{
    QFile certFile(o.tlsCertificate);
    if (!certFile.open(QIODevice::ReadOnly))
        throw StartError{QStringLiteral("TLS certificate %1 cannot be read (%2)").arg(o.tlsCertificate, certFile.errorString())};
    // One file may hold several certificates. They are passed on in file order, so the server's
    // own certificate has to come before the intermediates.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (chain.isEmpty())
        throw StartError{QStringLiteral("TLS certificate %1 holds no PEM certificate").arg(o.tlsCertificate)};
    QFile keyFile(o.tlsKey);
    if (!keyFile.open(QIODevice::ReadOnly))
        throw StartError{QStringLiteral("TLS key %1 cannot be read (%2)").arg(o.tlsKey, keyFile.errorString())};
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key;
    // QSslKey must be told the algorithm in advance and is null when the PEM does not match it, so
    // each is tried in turn. For an RSA key the Ec attempt gives null, the Rsa attempt succeeds
    // and Dsa is not tried. A passphrase-protected key stays null throughout, as no passphrase is
    // given.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        key = QSslKey(keyPem, algorithm, QSsl::Pem);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        throw StartError{QStringLiteral("TLS key %1 holds no unencrypted PEM private key (EC, RSA or DSA)").arg(o.tlsKey)};
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients authenticate with tokens, not certificates
    return tls;
}

// Flushes after each line because stdout is block-buffered when it is a pipe; a script waiting for
// "ready" would otherwise see nothing.
void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString hostText(const QHostAddress &address)
{
    return urlHost(address);
}

// Reads the interface's public key and listen port, and the tunnel addresses its peers already have.
struct InterfaceState
{
    QByteArray publicKey;
    // Stays 0 when the port text is not a number; start() then keeps its default port.
    quint16 listenPort = 0;
    QList<quint32> peerAddresses;
};

// Queries `wg show` three times, for the key, the port and the allowed addresses. Throws
// StartError if a call fails or the interface has no usable key, so a returned state has its
// public key set.
InterfaceState readInterface(const QString &name)
{
    InterfaceState state;
    auto wg = [&](const QStringList &arguments) {
        const ToolResult result = runWg(arguments);
        if (result.exitCode != 0)
            throw StartError{
                // Both values go into one arg() call, so a percent sign in the tool's error text
                // is not taken for a placeholder.
                QStringLiteral("WireGuard interface %1 cannot be read: %2; create it first (ip link add %1 type wireguard)")
                    .arg(name, result.error)};
        return result.out;
    };
    // For an interface without a private key, wg prints "(none)" instead of base64, which is the
    // case the error below explains.
    const std::optional<QByteArray> key =
        keyFromText(QString::fromLatin1(wg({QStringLiteral("show"), name, QStringLiteral("public-key")})));
    if (!key)
        throw StartError{
            QStringLiteral("WireGuard interface %1 has no private key; set one with wg set %1 private-key FILE").arg(name)};
    state.publicKey = *key;
    state.listenPort = quint16(wg({QStringLiteral("show"), name, QStringLiteral("listen-port")}).trimmed().toUInt());
    for (const QByteArray &line : wg({QStringLiteral("show"), name, QStringLiteral("allowed-ips")}).split('\n')) {
        for (const QByteArray &item : line.simplified().split(' ').mid(1)) {
            const auto [address, prefix] = QHostAddress::parseSubnet(QString::fromLatin1(item));
            bool isV4 = false;
            const quint32 v4 = address.toIPv4Address(&isV4);
            if (isV4 && prefix == 32)
                state.peerAddresses.append(v4);
        }
    }
    return state;
}

// State that outlives start(). Request handlers hold raw pointers to these members, so the struct
// must stay in place while the event loop runs: moving it would leave the probe handler pointing
// at the old page.
struct Roles
{
    std::unique_ptr<AccountBackend> account;
    std::unique_ptr<NodeService> node;
    QByteArray probePage;
};

// Answers with the caller's address as the socket sees it, as plain text or, with format=json, as
// an object.
HttpReply echoReply(const Request &request)
{
    if (request.method != "GET")
        return jsonReply(405, Json{{"message", "Use GET."}});
    bool isV4 = false;
    const quint32 v4 = request.peer.toIPv4Address(&isV4);
    const QString ip = isV4 ? QHostAddress(v4).toString() : request.peer.toString();
    if (request.query(QStringLiteral("format")) == QLatin1String("json"))
        return jsonReply(200, Json{{"ip", ip.toStdString()}});
    return textReply(200, ip.toLatin1());
}

// Starts the chosen roles in the order node, backend, echo, probe. It relies on the checks in
// parseOptions and dereferences several optionals on their strength. A failure throws StartError,
// with the endpoints made so far still belonging to owner.
void start(const Options &o, Roles &roles, QObject *owner)
{
    QList<HttpEndpoint *> endpoints;
    // Creates an endpoint owned by owner and starts it before returning, so that baseUrl() can
    // report the port actually chosen when 0 was asked for.
    auto listen = [&](const QString &role, const ListenAddress &at, HttpEndpoint::Handler handler,
                      const std::optional<QSslConfiguration> &tls = std::nullopt) {
        auto *endpoint = new HttpEndpoint(role, std::move(handler), owner);
        endpoint->setQuiet(o.quiet);
        if (const std::optional<QString> error = endpoint->start(at.address, at.port, tls))
            throw StartError{*error};
        return endpoint;
    };

    // Node first: a generated catalogue points at it.
    if (o.node) {
        NodeConfig config;
        config.apiToken = readSecretFile(o.nodeApiTokenFile, QStringLiteral("node API token"));
        // parseOptions has already refused any text that parse() rejects, so the result is
        // dereferenced directly.
        config.network = *TunnelNetwork::parse(o.tunnelNetwork);
        config.clientDns = o.clientDns;
        config.wgInterface = o.wgInterface;
        quint16 wgPort = 51820;
        QList<quint32> taken;
        // The node's public key comes from the interface, else from the key file, else from a new
        // pair.
        if (!o.wgInterface.isEmpty()) {
            const InterfaceState state = readInterface(o.wgInterface);
            config.nodePublicKey = state.publicKey;
            if (state.listenPort)
                wgPort = state.listenPort;
            taken = state.peerAddresses;
        } else if (!o.nodeKeyFile.isEmpty()) {
            const std::optional<QByteArray> privateKey =
                keyFromText(QString::fromLatin1(readSecretFile(o.nodeKeyFile, QStringLiteral("node key"))));
            if (!privateKey)
                throw StartError{
                    QStringLiteral("node key file %1 does not hold a base64 WireGuard private key (wg genkey makes one)")
                        .arg(o.nodeKeyFile)};
            config.nodePublicKey = *publicKeyOf(*privateKey);
        } else {
            // The private half is dropped, so client configurations are complete in form but
            // nothing can answer their handshakes.
            config.nodePublicKey = generateKeyPair().publicKey;
        }
        config.endpoint = o.endpoint.isEmpty() ? QStringLiteral("%1:%2").arg(hostText(o.node->address)).arg(wgPort) : o.endpoint;
        roles.node = std::make_unique<NodeService>(config);
        // Done before the endpoint listens, so the first new client cannot receive an address that
        // an existing peer uses.
        for (const quint32 address : taken)
            roles.node->reserveAddress(address);
        NodeService *node = roles.node.get();
        HttpEndpoint *endpoint = listen(QStringLiteral("node"), *o.node, [node](const Request &r) { return node->handle(r); });
        say(QStringLiteral("node: %1 public-key %2 endpoint %3")
                .arg(endpoint->baseUrl(), keyToText(config.nodePublicKey), config.endpoint));
    }

    if (o.backend) {
        // Without a certificate the backend speaks plain HTTP, which parseOptions permits on
        // loopback only.
        const std::optional<QSslConfiguration> tls = o.tlsCertificate.isEmpty() ? std::nullopt : std::optional(loadTls(o));
        const QByteArray fallback = o.fallbackApiTokenFile.isEmpty()
                                        ? QByteArray()
                                        : readSecretFile(o.fallbackApiTokenFile, QStringLiteral("fallback API token"));
        QString error;
        std::unique_ptr<UserStore> users = UserStore::open(o.usersDatabase, &error);
        if (!users)
            throw StartError{error};
        Json servers;
        if (!o.catalogueFile.isEmpty()) {
            std::optional<Json> loaded = loadCatalogue(o.catalogueFile, &error);
            if (!loaded)
                throw StartError{error};
            servers = std::move(*loaded);
        }
        // The catalogue is generated once the port is known, for the flag URLs.
        auto account = std::make_unique<AccountBackend>(std::move(users), Json::array(), fallback);
        // Moving the unique_ptr into roles later does not move the object, so the pointer held by
        // the handler stays valid.
        AccountBackend *backend = account.get();
        HttpEndpoint *endpoint = listen(
            QStringLiteral("backend"), *o.backend, [backend](const Request &r) { return backend->handle(r); }, tls);
        if (o.generate) {
            GeneratedCatalogue spec;
            spec.count = *o.generate;
            // When nodeDomain is empty, o.node is set, because parseOptions refuses --generate
            // otherwise.
            spec.nodeDomain = !o.nodeDomain.isEmpty() ? o.nodeDomain : hostText(o.node->address);
            // Falls back to the domain chosen above: with only --node-domain vpn.test, both fields
            // read vpn.test.
            spec.nodeAddress = !o.nodeIp.isEmpty() ? o.nodeIp : spec.nodeDomain;
            spec.imageBaseUrl = o.publicUrl.isEmpty() ? endpoint->baseUrl() : o.publicUrl;
            servers = generateCatalogue(spec);
        }
        // Replaces the empty array given at construction, whether the list was loaded or
        // generated.
        account->setServers(std::move(servers));
        roles.account = std::move(account);
        say(QStringLiteral("backend: %1").arg(endpoint->baseUrl()));
    }

    if (o.echo) {
        HttpEndpoint *endpoint = listen(QStringLiteral("echo"), *o.echo, echoReply);
        say(QStringLiteral("echo: %1").arg(endpoint->baseUrl()));
    }

    if (o.probe) {
        // Filled once here, so requests do not each have to build a page that may be up to 1 GiB.
        roles.probePage = QByteArray(o.probeSize, 'L');
        const QByteArray *page = &roles.probePage;
        HttpEndpoint *endpoint = listen(QStringLiteral("probe"), *o.probe, [page](const Request &r) {
            if (r.method != "GET")
                return jsonReply(405, Json{{"message", "Use GET."}});
            return HttpReply{200, "application/octet-stream", *page};
        });
        say(QStringLiteral("probe: %1 size %2").arg(endpoint->baseUrl()).arg(o.probeSize));
    }
}

} // namespace

// Exits with 0 after help or a normal quit, 1 when startup fails and 2 for a bad command line.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumivane-devbackend"));
    // The program name is cut off here; parseOptions puts its own in front.
    const ParsedOptions parsed = parseOptions(app.arguments().mid(1));
    if (parsed.help) {
        std::fputs(qPrintable(parsed.usage), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "lumivane-devbackend: %s\nTry lumivane-devbackend --help.\n", qPrintable(parsed.error));
        return 2;
    }
    // Must precede start(), which may generate keys. The call gives 1 when the library is already
    // initialised, so only negative values are failures.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "lumivane-devbackend: libsodium could not be initialised\n");
        return 1;
    }
    quitOnSignals(app);
    // Declared outside the try block so that the roles live on through exec() and are destroyed
    // when main returns.
    Roles roles;
    try {
        start(*parsed.options, roles, &app);
    } catch (const StartError &error) {
        std::fprintf(stderr, "lumivane-devbackend: %s\n", qPrintable(error.message));
        return 1;
    }
    // Printed only after each requested role is listening, so whoever started the process can wait
    // for this line before connecting.
    say(QStringLiteral("ready"));
    const int code = app.exec();
    return code;
}
