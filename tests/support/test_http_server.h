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
    quint16 port() const { return m_server.serverPort(); }
    QString baseUrl() const; // "http://<address>:<port>"

    // Path without query; "*" matches any path of that method.
    void route(const QByteArray &method, const QByteArray &path, Handler handler);
    void route(const QByteArray &method, const QByteArray &path, ScriptedResponse response);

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
};

} // namespace lumivane::test
