#include "app/core/http.h"

#include "app/core/debug_log.h"
#include "app/core/settings.h"

#include <QCoroNetworkReply>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace lumivane {
namespace {

// Qt reports an HTTP error status as a reply error too; those are answers. Every other error
// means the exchange itself failed. Qt files 400 under the protocol errors and 407 under the proxy
// ones.
// Qt's words for "the network is down or unreachable from here" (ENETUNREACH and friends), as
// opposed to a peer that is down or refuses.
bool meansNoNetwork(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::UnknownNetworkError || error == QNetworkReply::TemporaryNetworkFailureError ||
           error == QNetworkReply::NetworkSessionFailedError;
}

bool errorComesFromStatus(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::ContentReSendError)
        return false;
    return error == QNetworkReply::NoError || error == QNetworkReply::ProtocolInvalidOperationError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError ||
           (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

constexpr int kMaxRedirects = 5;
// Never carried to another origin.
constexpr const char *kOriginBoundHeaders[] = {"Authorization", "X-API-Token", "Cookie"};

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Origin: scheme, host and port.
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto defaultPort = [](const QUrl &url) { return url.scheme() == QLatin1String("https") ? 443 : 80; };
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// The manager for new requests, and how many requests are under way on each manager.
struct Pools
{
    QNetworkAccessManager *current = nullptr;
    QHash<QNetworkAccessManager *, int> inUse;
};

Pools &pools()
{
    static Pools p;
    return p;
}

// Holds a manager for one exchange; the last holder of a retired manager deletes it.
class PoolLease
{
public:
    PoolLease() : m_manager(networkManager()) { ++pools().inUse[m_manager]; }
    ~PoolLease()
    {
        Pools &p = pools();
        if (--p.inUse[m_manager] > 0)
            return;
        p.inUse.remove(m_manager);
        if (m_manager != p.current)
            m_manager->deleteLater();
    }
    PoolLease(const PoolLease &) = delete;
    PoolLease &operator=(const PoolLease &) = delete;

    QNetworkAccessManager *manager() const { return m_manager; }

private:
    QNetworkAccessManager *m_manager;
};

} // namespace

QNetworkAccessManager *networkManager()
{
    static const bool trusted = [] {
        for (const QString &problem : trustAdditionalCaCertificates(settings().additionalCaCertificates))
            debugLog(QStringLiteral("⚠️ Settings: key \"additionalCaCertificates\": ") + problem);
        return true;
    }();
    Q_UNUSED(trusted);
    Pools &p = pools();
    if (!p.current)
        p.current = new QNetworkAccessManager(); // the current one lives to the end of the process
    return p.current;
}

void renewNetworkConnections()
{
    // Clearing the connection cache instead would wait on the manager's thread and cut the
    // requests under way.
    Pools &p = pools();
    if (!p.current)
        return; // nothing was opened yet
    QNetworkAccessManager *retired = std::exchange(p.current, new QNetworkAccessManager());
    if (!p.inUse.contains(retired))
        retired->deleteLater();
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
                                      std::chrono::milliseconds timeout, qint64 maxBodyBytes, std::chrono::milliseconds deadline)
{
    HttpResponse response;
    // One deadline for the whole chain of redirects.
    const QDeadlineTimer overall(deadline);
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(int(timeout.count()));
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);

        const PoolLease lease; // each hop goes through the current manager
        QNetworkReply *reply = body.isNull() && method != "POST" && method != "PUT"
                                   ? lease.manager()->sendCustomRequest(request, method)
                                   : lease.manager()->sendCustomRequest(request, method, body);
        QPointer<QNetworkReply> guard(reply);
        auto tooLarge = std::make_shared<bool>(false);
        auto tooLate = std::make_shared<bool>(false);
        // Qt may report an error status first and a broken connection after it: keep the worst.
        auto brokeOff = std::make_shared<bool>(false);
        QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [brokeOff](QNetworkReply::NetworkError error) {
            if (!errorComesFromStatus(error))
                *brokeOff = true;
        });
        auto refuseIfTooLarge = [reply, maxBodyBytes, tooLarge](qint64 bytes) {
            if (bytes > maxBodyBytes) {
                *tooLarge = true;
                reply->abort();
            }
        };
        // An announced length above the cap is refused before a byte of the body is read.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuseIfTooLarge] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid())
                refuseIfTooLarge(length.toLongLong());
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [refuseIfTooLarge](qint64 received, qint64) { refuseIfTooLarge(received); });
        // The transfer timeout only counts silence; this bounds the whole request.
        auto *deadlineTimer = new QTimer(reply);
        deadlineTimer->setSingleShot(true);
        QObject::connect(deadlineTimer, &QTimer::timeout, reply, [reply, tooLate] {
            *tooLate = true;
            reply->abort();
        });
        deadlineTimer->start(std::max<qint64>(overall.remainingTime(), 0));
        co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));

        if (!guard) {
            response.error = QStringLiteral("the request was cancelled");
            co_return response;
        }
        reply->deleteLater();
        deadlineTimer->stop();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (*tooLarge) {
            response.error = QStringLiteral("the answer from %1 is larger than %2 bytes").arg(url.host()).arg(maxBodyBytes);
            co_return response;
        }
        if (*tooLate) {
            response.error = QStringLiteral("no whole answer from %1 within %2 s").arg(url.host()).arg(deadline.count() / 1000.0);
            co_return response;
        }
        if (!status.isValid()) {
            response.error = reply->errorString();
            response.noNetwork = meansNoNetwork(reply->error());
            co_return response;
        }
        const QByteArray received = reply->readAll();
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (*brokeOff || !errorComesFromStatus(reply->error()) ||
            (announced.isValid() && announced.toLongLong() != received.size() && method != "HEAD")) {
            // The head arrived but the body did not come whole: a cut body is no answer.
            response.error = QStringLiteral("the answer from %1 broke off: %2").arg(url.host(), reply->errorString());
            co_return response;
        }
        const QByteArray location = reply->rawHeader("Location");
        if (!isRedirect(status.toInt()) || location.isEmpty()) {
            response.answered = true;
            response.status = status.toInt();
            response.body = received;
            co_return response;
        }

        const QUrl target = url.resolved(QUrl::fromEncoded(location));
        if (redirects == kMaxRedirects) {
            response.error = QStringLiteral("%1 redirected more than %2 times").arg(url.host()).arg(kMaxRedirects);
            co_return response;
        }
        if (!target.isValid() || (target.scheme() != "https" && (url.scheme() == "https" || target.scheme() != "http"))) {
            response.error = QStringLiteral("%1 redirected to %2, which is not followed")
                                 .arg(url.host(), target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
            co_return response;
        }
        if (!sameOrigin(url, target)) {
            // Credentials are for the origin they were meant for.
            headers.removeIf([](const auto &header) {
                return std::any_of(std::begin(kOriginBoundHeaders), std::end(kOriginBoundHeaders),
                                   [&header](const char *name) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
            });
        }
        const int code = status.toInt();
        if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
            // The redirected request fetches the result; the body is not sent again.
            method = method == "HEAD" ? method : QByteArray("GET");
            body = QByteArray();
            headers.removeIf([](const auto &header) { return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0; });
        }
        url = target;
    }
}

} // namespace lumivane
