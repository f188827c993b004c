#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

namespace lumivane {

// The process's one network access manager (UI thread).
QNetworkAccessManager *networkManager();

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>; // sent in this order

struct HttpResponse
{
    // False when no answer came at all (no connection, timeout, TLS failure); then `error` says why.
    bool answered = false;
    int status = 0;
    QByteArray body;
    QString error;
};

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{15000};

// One request; never throws. An unanswered request ends after `timeout` with answered = false.
// Bodies above `maxBodyBytes` are cut off and reported as not answered, so a hostile peer
// cannot make the client hold an unbounded answer.
QCoro::Task<HttpResponse> httpRequest(QByteArray method, QUrl url, HttpHeaders headers = {}, QByteArray body = {},
                                      std::chrono::milliseconds timeout = kDefaultHttpTimeout,
                                      qint64 maxBodyBytes = 64 * 1024 * 1024);

} // namespace lumivane
