#include "app/core/http.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace lumivane {

QNetworkAccessManager *networkManager()
{
    static QNetworkAccessManager *manager = [] {
        for (const QString &problem : trustAdditionalCaCertificates(settings().additionalCaCertificates))
            debugLog(QStringLiteral("⚠️ Settings: key \"additionalCaCertificates\": ") + problem);
        return new QNetworkAccessManager(); // lives to the end of the process
    }();
    return manager;
}

QStringList trustAdditionalCaCertificates(const QStringList &pemFiles)
{
    QStringList problems;
    QList<QSslCertificate> added;
    for (const QString &path : pemFiles) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            problems << QStringLiteral("%1 cannot be read (%2), not trusted").arg(path, file.errorString());
            continue;
        }
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        if (certificates.isEmpty())
            problems << QStringLiteral("%1 holds no PEM certificate, not trusted").arg(path);
        added += certificates;
    }
    if (!added.isEmpty()) {
        // Adding to the default list would switch off the on-demand loading of the system's roots,
        // so the system's certificates are listed explicitly alongside ours.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + added);
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    return problems;
}

QCoro::Task<HttpResponse> httpRequest(QByteArray method, QUrl url, HttpHeaders headers, QByteArray body,
                                      std::chrono::milliseconds timeout, qint64 maxBodyBytes)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(timeout.count()));
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);

    QNetworkReply *reply = body.isNull() && method != "POST" && method != "PUT"
                               ? networkManager()->sendCustomRequest(request, method)
                               : networkManager()->sendCustomRequest(request, method, body);
    QPointer<QNetworkReply> guard(reply);
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBodyBytes, tooLarge](qint64 received, qint64) {
        if (received > maxBodyBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));

    HttpResponse response;
    if (!guard) {
        response.error = QStringLiteral("the request was cancelled");
        co_return response;
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (*tooLarge) {
        response.error = QStringLiteral("the answer from %1 is larger than %2 bytes").arg(url.host()).arg(maxBodyBytes);
        co_return response;
    }
    if (!status.isValid()) {
        response.error = reply->errorString();
        co_return response;
    }
    response.answered = true;
    response.status = status.toInt();
    response.body = reply->readAll();
    co_return response;
}

} // namespace lumivane
