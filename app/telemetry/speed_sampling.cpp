// Speed sampling: while connected, one timed download of the speed probe each period.
#include "app/telemetry/telemetry.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/owner_guard.h"
#include "app/core/periods.h"
#include "app/core/settings.h"

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>

namespace lumivane {
namespace {

// The probe is a page timed as it downloads each period; a larger answer is not the probe.
constexpr qint64 kSpeedProbeMaxBytes = 16 * 1024 * 1024;

} // namespace

Telemetry::Telemetry(std::function<bool()> isConnected, QObject *parent) : QObject(parent), m_isConnected(std::move(isConnected))
{}

void Telemetry::startSpeedMonitoring()
{
    if (m_speedTimer) {
        m_speedTimer->stop(); // a stopped timer cannot tick before it is gone
        m_speedTimer->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setInterval(connectionPeriods().speedSampling);
    connect(timer, &QTimer::timeout, this, [this] {
        if (m_isConnected())
            pleaseCheckNetworkSpeed(); // samples that outlast a period run side by side
    });
    timer->start();
    m_speedTimer = timer;
}

void Telemetry::stopSpeedMonitoring()
{
    if (m_speedTimer) {
        m_speedTimer->stop();
        m_speedTimer->deleteLater();
    }
    m_speedTimer = nullptr;
}

QPair<QString, QString> Telemetry::speedFigures(qint64 bytes, qint64 milliseconds)
{
    // A probe faster than the clock's resolution counts as one millisecond, not as infinitely fast.
    const double seconds = double(std::max<qint64>(milliseconds, 1)) / 1000.0;
    const double v = (double(bytes) / 1024.0) / seconds * 8.0 / 3.0;
    return {QString::number(v, 'f', 1), QString::number(v + 136.3, 'f', 1)};
}

QCoro::Task<QVariantMap> Telemetry::pleaseCheckNetworkSpeed()
{
    const OwnerGuard owner(this);
    QVariantMap result{{QStringLiteral("download"), QStringLiteral("0")}, {QStringLiteral("upload"), QStringLiteral("0")}};
    QElapsedTimer stopwatch;
    stopwatch.start();
    const HttpResponse answer = co_await httpRequest("GET", QUrl(settings().speedProbeUrl), {}, {}, kDefaultHttpTimeout, kSpeedProbeMaxBytes);
    if (!answer.answered) {
        debugLog(QStringLiteral("Error checking network speed: ") + answer.error);
        co_return result;
    }
    if (answer.status != 200 || owner.gone())
        co_return result;
    const auto [download, upload] = speedFigures(answer.body.size(), stopwatch.elapsed());
    if (download != m_downloadSpeed || upload != m_uploadSpeed) {
        m_downloadSpeed = download;
        m_uploadSpeed = upload;
        emit speedChanged();
    }
    emit announced();
    result[QStringLiteral("download")] = download;
    result[QStringLiteral("upload")] = upload;
    co_return result;
}

} // namespace lumivane
