/*
 * Answers HTTP requests with scripted responses, all driven by signals on the thread that owns the
 * server, so a test has to keep its event loop turning to get an answer. Each accepted socket
 * passes to serve(), which gathers bytes, cuts out complete requests, records them and hands them
 * to answer(). That picks a handler, builds a send step from its response and runs it at once,
 * after a delay, or when held answers are released. Routes, recorded requests and the held list
 * are shared by all connections.
 */
#include "tests/support/test_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace lumivane::test {
namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 422:
        return "Unprocessable Entity";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

// When a header was sent twice, the first one wins. An absent header and one sent empty both give
// an empty value; hasHeader() tells them apart.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal may cover several waiting connections, so the queue is drained.
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

void TestHttpServer::close()
{
    m_server.close();
    // The sockets are direct children because serve() reparents them. The list is a copy, so
    // sockets that go away during the loop do not disturb it.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly))
        socket->abort();
}

bool TestHttpServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port);
}

QString TestHttpServer::baseUrl() const
{
    // With port 0 the system picks the port, so this is right only after listen().
    return QStringLiteral("http://%1:%2").arg(m_server.serverAddress().toString()).arg(m_server.serverPort());
}

void TestHttpServer::route(const QByteArray &method, const QByteArray &path, Handler handler)
{
    // The key is "GET /x", or "GET *" for the wildcard; a second route with the same key replaces
    // the first.
    m_routes.insert(method + ' ' + path, std::move(handler));
}

void TestHttpServer::route(const QByteArray &method, const QByteArray &path, ScriptedResponse response)
{
    route(method, path, [response](const RecordedRequest &) { return response; });
}

void TestHttpServer::serve(QTcpSocket *socket)
{
    socket->setParent(this);
    // One buffer per connection, kept between signals, because a request may arrive in pieces and
    // one read may hold several requests.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        for (;;) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            RecordedRequest request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            request.peerPort = socket->peerPort();
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                    length = value.toLongLong();
            }
            // With the blank line found at 40 and a Content-Length of 5, the request is complete
            // at 49 bytes. Until then the buffer stays untouched and the headers are parsed again
            // on the next read.
            if (buffer->size() < end + 4 + length)
                return; // the body is still coming
            request.body = buffer->mid(end + 4, length);
            buffer->remove(0, end + 4 + length);
            // Recording comes before answering, so a request that never gets an answer is still
            // seen by the test.
            m_requests.append(request);
            emit requestReceived();
            answer(socket, request);
        }
    });
}

void TestHttpServer::answer(QTcpSocket *socket, const RecordedRequest &request)
{
    // An exact path goes before the wildcard; with neither, the client gets a 404.
    Handler handler = m_routes.value(request.method + ' ' + request.path());
    if (!handler)
        handler = m_routes.value(request.method + " *");
    const ScriptedResponse response = handler ? handler(request) : ScriptedResponse::json(404, "{}");
    if (response.neverAnswer)
        return;
    // A delayed or held answer may run after the client has gone and its socket is deleted.
    QPointer<QTcpSocket> target(socket);
    auto send = [target, response] {
        if (!target)
            return;
        if (response.closeWithoutAnswer) {
            target->abort();
            return;
        }
        QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
        if (!response.contentType.isEmpty())
            bytes += "Content-Type: " + response.contentType + "\r\n";
        for (const auto &[name, value] : response.headers)
            bytes += name + ": " + value + "\r\n";
        // The length is that of the whole body even when cutAfter shortens it, which is how the
        // client can notice the cut.
        bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
        if (response.cutAfter >= 0) {
            target->write(bytes + response.body.left(response.cutAfter));
            // abort() discards unsent bytes, so they are flushed first.
            target->flush();
            target->abort();
            return;
        }
        if (response.trickleMs <= 0) {
            target->write(bytes + response.body);
            return;
        }
        target->write(bytes);
        // As a child of the socket, the timer ends with the connection. Three bytes at 10 ms go
        // out at about 10, 20 and 30 ms, and the tick after that stops it.
        auto *timer = new QTimer(target);
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, target, [target, timer, sent, body = response.body] {
            if (*sent >= body.size()) {
                timer->deleteLater();
                return;
            }
            target->write(body.mid((*sent)++, 1));
        });
        timer->start(response.trickleMs);
    };
    // Holding takes precedence over delayMs: a held answer goes out on release without its delay.
    if (m_holding)
        m_held.append(send);
    else if (response.delayMs > 0)
        QTimer::singleShot(response.delayMs, this, send);
    else
        send();
}

void TestHttpServer::releaseAnswers()
{
    // Cleared first, so requests that arrive from now on are answered directly; the list is
    // emptied before its answers run.
    m_holding = false;
    for (const auto &send : std::exchange(m_held, {}))
        send();
}

} // namespace lumivane::test
