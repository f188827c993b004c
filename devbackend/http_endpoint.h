#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace lumivane::devbackend {

using Json = nlohmann::ordered_json;

struct HttpReply
{
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
};

HttpReply jsonReply(int status, const Json &body);
HttpReply textReply(int status, const QByteArray &text);

// What every role needs of a request, in plain types.
struct Request
{
    QByteArray method;      // "GET", "POST", ...
    QByteArray encodedPath; // as sent, still percent-encoded
    QString query(const QString &name) const;
    QByteArray header(const QByteArray &name) const;
    QByteArray body;
    QHostAddress peer;

    QList<QPair<QString, QString>> queryItems;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// One listening socket (plain or TLS) served by one handler. Requests are answered in the order
// they arrive, on the thread that owns the endpoint.
class HttpEndpoint : public QAbstractHttpServer
{
    Q_OBJECT
public:
    using Handler = std::function<HttpReply(const Request &request)>;

    HttpEndpoint(QString role, Handler handler, QObject *parent = nullptr);

    // Starts listening; an error text (naming the address and the reason) when that fails.
    std::optional<QString> start(const QHostAddress &address, quint16 port, const std::optional<QSslConfiguration> &tls);
    quint16 port() const { return m_port; }
    bool isTls() const { return m_tls; }
    QString baseUrl() const; // scheme://address:port

    // One line per request on stderr (method, path, status), unless quiet.
    void setQuiet(bool quiet) { m_quiet = quiet; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    QString m_role;
    Handler m_handler;
    QHostAddress m_address;
    quint16 m_port = 0;
    bool m_tls = false;
    bool m_quiet = false;
};

// "127.0.0.1", "[::1]", "localhost" style address as URL host text.
QString urlHost(const QHostAddress &address);

} // namespace lumivane::devbackend
