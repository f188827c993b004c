/*
 * Wraps Qt's HTTP server as one listening socket with a single handler that sees only plain
 * request and reply values. start() creates a TCP or TLS server and, once it listens, binds it to
 * the base class, which then passes incoming requests to handleRequest(). There the request is
 * copied into a Request, the handler runs, a line is logged unless quiet, and the reply is
 * written. baseUrl() is built from values that a successful start() stores, so it is useful only
 * after that.
 */
#include "http_endpoint.h"

#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QHttpServerResponder>
#include <QSslServer>
#include <QTcpServer>
#include <QUrlQuery>

#include <cstdio>

namespace lumivane::devbackend {

HttpReply jsonReply(int status, const Json &body)
{
    // Texts come from files and requests; invalid UTF-8 is replaced rather than failing the answer.
    return {status, "application/json", QByteArray::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace))};
}

HttpReply textReply(int status, const QByteArray &text)
{
    return {status, "text/plain; charset=utf-8", text};
}

// The first match wins, so "a=1&a=2" gives "1". A missing name and an empty value look the same to
// the caller.
QString Request::query(const QString &name) const
{
    for (const auto &[key, value] : queryItems)
        if (key == name)
            return value;
    return {};
}

QByteArray Request::header(const QByteArray &name) const
{
    // HTTP header names are case-insensitive, so "authorization" is found as "Authorization".
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QString urlHost(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QLatin1Char('[') + address.toString() + QLatin1Char(']');
    return address.toString();
}

HttpEndpoint::HttpEndpoint(QString role, Handler handler, QObject *parent)
    : QAbstractHttpServer(parent), m_role(std::move(role)), m_handler(std::move(handler))
{}

std::optional<QString> HttpEndpoint::start(const QHostAddress &address, quint16 port, const std::optional<QSslConfiguration> &tls)
{
    // Our own server object rather than listen(): it tells why listening failed.
    QTcpServer *server = nullptr;
    if (tls) {
        auto *ssl = new QSslServer(this);
        ssl->setSslConfiguration(*tls);
        server = ssl;
    } else {
        server = new QTcpServer(this);
    }
    if (!server->listen(address, port)) {
        // The reason is copied out before the server object it comes from is deleted.
        const QString reason = server->serverError() == QAbstractSocket::AddressInUseError
                                   ? QStringLiteral("the port is already in use; stop the other program or choose another port")
                                   : server->errorString();
        delete server;
        return QStringLiteral("%1: cannot listen on %2:%3: %4").arg(m_role, urlHost(address)).arg(port).arg(reason);
    }
    bind(server);
    m_address = address;
    // Asks the server rather than using `port`, because with port 0 the system chooses one.
    m_port = server->serverPort();
    m_tls = tls.has_value();
    return std::nullopt;
}

QString HttpEndpoint::baseUrl() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), urlHost(m_address))
        .arg(m_port);
}

bool HttpEndpoint::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    Request plain;
    // Qt's enum keys are written like "Get"; upper case gives the "GET" that handlers compare
    // with.
    const QByteArray methodName = QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(request.method())));
    plain.method = methodName.toUpper();
    plain.encodedPath = request.url().path(QUrl::FullyEncoded).toUtf8();
    plain.queryItems = request.query().queryItems(QUrl::FullyDecoded);
    plain.headers = request.headers();
    plain.body = request.body();
    plain.peer = request.remoteAddress();

    HttpReply reply;
    try {
        reply = m_handler(plain);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: internal error: %s\n", qPrintable(m_role), error.what());
        reply = jsonReply(500, Json{{"status", false}, {"message", "Internal server error"}});
    }
    if (!m_quiet) {
        std::fprintf(stderr, "%s: %s %s -> %d\n", qPrintable(m_role), plain.method.constData(),
                     plain.encodedPath.left(200).constData(), reply.status);
        std::fflush(stderr);
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(reply.body, reply.contentType, QHttpServerResponder::StatusCode(reply.status));
    // True tells the base class that the request was answered, so it does not call
    // missingHandler().
    return true;
}

void HttpEndpoint::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

} // namespace lumivane::devbackend
