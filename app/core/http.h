#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

namespace lumivane {

// The network access manager that new requests go through (UI thread). The first is made on
// first use, after the CA certificates named in the settings have been added to the trusted ones.
QNetworkAccessManager *networkManager();

// Sends later requests through a fresh manager, so that none of them takes a connection opened
// before the route changed. Requests under way finish on the old one, which is deleted once they
// have ended; nothing waits for it.
void renewNetworkConnections();

// Trusts the CA certificates in these PEM files for every TLS connection of the process, in
// addition to the system's. Answers one problem line per file that gives no certificate.
QStringList trustAdditionalCaCertificates(const QStringList &pemFiles);

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>; // sent in this order

struct HttpResponse
{
    // False when no answer came at all (no connection, timeout, TLS failure); then `error` says why.
    bool answered = false;
    int status = 0;
    QByteArray body;
    QString error;
    // Not answered because this machine has no network to send it on (not the peer's fault).
    bool noNetwork = false;
};

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{15000};
inline constexpr std::chrono::milliseconds kDefaultHttpDeadline{120000};
// Body caps. The default fits the backend's JSON answers; the IP echo answers one address, as
// text or as a small JSON object.
inline constexpr qint64 kDefaultHttpMaxBodyBytes = 1024 * 1024;
inline constexpr qint64 kPublicIpMaxBodyBytes = 4 * 1024;

// One request; never throws. Follows up to 5 redirects within a scheme or to https (never from
// https to http) and carries no credential header to another origin. A request whose peer stays
// silent for `timeout`, or that has not ended `deadline` after it was sent (a peer trickling its
// answer, or a chain of redirects), ends with answered = false.
// Bodies above `maxBodyBytes` are cut off and reported as not answered, so a hostile peer
// cannot make the client hold an unbounded answer; so is an answer that breaks off mid-body.
QCoro::Task<HttpResponse> httpRequest(QByteArray method, QUrl url, HttpHeaders headers = {}, QByteArray body = {},
                                      std::chrono::milliseconds timeout = kDefaultHttpTimeout,
                                      qint64 maxBodyBytes = kDefaultHttpMaxBodyBytes,
                                      std::chrono::milliseconds deadline = kDefaultHttpDeadline);

} // namespace lumivane
