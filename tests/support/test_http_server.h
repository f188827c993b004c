#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>

#include <functional>

namespace lumivane::test {

struct RecordedRequest
{
    QByteArray method;
    QByteArray target;                            // path with its query, as sent
    QList<QPair<QByteArray, QByteArray>> headers; // in the order sent
    QByteArray body;
    quint16 peerPort = 0; // tells the client's connections apart

    QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

struct ScriptedResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    int delayMs = 0;
    bool neverAnswer = false; // keeps the connection open without a word
    bool closeWithoutAnswer = false;
    QList<QPair<QByteArray, QByteArray>> headers = {}; // extra, e.g. "Location"
    int trickleMs = 0;       // the body goes out one byte each this many milliseconds
    qsizetype cutAfter = -1; // the body is announced whole but the connection drops after this many bytes

    static ScriptedResponse redirect(int status, const QByteArray &location)
    {
        ScriptedResponse response{status, {}};
        response.headers = {{"Location", location}};
        return response;
    }

    static ScriptedResponse json(int status, const QByteArray &body) { return {status, body}; }
};

// A small HTTP/1.1 server on a loopback address for tests: scripted answers per method and path,
// every request recorded. Scripts can delay, hang or drop a connection, which a stock server
// cannot be made to do.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest &request)>;

    explicit TestHttpServer(QObject *parent = nullptr);

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    // Stops listening and drops every connection: the server is down until it listens again.
    void close();
    quint16 port() const { return m_server.serverPort(); }
    QString baseUrl() const; // "http://<address>:<port>"

    // Path without query; "*" matches any path of that method.
    void route(const QByteArray &method, const QByteArray &path, Handler handler);
    void route(const QByteArray &method, const QByteArray &path, ScriptedResponse response);

    // While held, answers wait (in order) until they are released: a request stays in flight for
    // exactly as long as a test needs it to.
    void holdAnswers() { m_holding = true; }
    void releaseAnswers();

    const QList<RecordedRequest> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived();

private:
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const RecordedRequest &request);

    QTcpServer m_server;
    QHash<QByteArray, Handler> m_routes; // "METHOD path"
    QList<RecordedRequest> m_requests;
    bool m_holding = false;
    QList<std::function<void()>> m_held;
};

} // namespace lumivane::test
