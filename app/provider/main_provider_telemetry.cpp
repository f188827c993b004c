// MainProvider's connection telemetry: speed sampling, the speed feed and the public IP.
#include "app/provider/main_provider.h"

#include "app/core/debug_log.h"
#include "app/core/http.h"
#include "app/core/settings.h"
#include "app/screens/widgets/connection_timer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QUrl>

#include <algorithm>

namespace lumivane {
namespace {

// The echo service answers one address; anything longer is not one.
constexpr qint64 kPublicIpMaxBytes = 64 * 1024;

// The function-local static gives the whole program one set of periods. It is returned by
// reference so that setPeriodsForTesting can overwrite it in place.
MainProvider::Periods &currentPeriods()
{
    static MainProvider::Periods periods;
    return periods;
}

} // namespace


// Repeats the provider's stored speeds at its own pace and measures nothing, so its figures change
// only when pleaseCheckNetworkSpeed has stored new ones. The first map goes out one full period
// after construction.
SpeedStream::SpeedStream(MainProvider *provider, std::chrono::milliseconds period, QObject *parent)
    : QObject(parent), m_provider(provider)
{
    m_timer.setInterval(period);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (!m_provider)
            return;
        m_latest = {{QStringLiteral("download"), m_provider->downloadSpeed()},
                    {QStringLiteral("upload"), m_provider->uploadSpeed()}};
        emit yielded(m_latest);
    });
    m_timer.start();
}

MainProvider::Periods MainProvider::periods()
{
    return currentPeriods();
}

// A period is read when a timer is set up, so timers already running keep their old interval.
void MainProvider::setPeriodsForTesting(const Periods &periods)
{
    currentPeriods() = periods;
}

// Calling this again replaces the running timer with a new one, which also picks up a changed
// sampling period.
void MainProvider::startSpeedMonitoring()
{
    if (m_speedTimer) {
        m_speedTimer->stop(); // a stopped timer cannot tick before it is gone
        m_speedTimer->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setInterval(periods().speedSampling);
    // The timer keeps ticking while disconnected and merely skips the probe, so sampling resumes
    // by itself on the next tick after a connection.
    connect(timer, &QTimer::timeout, this, [this] {
        if (m_connectionStatus == QLatin1String("Connected"))
            pleaseCheckNetworkSpeed(); // samples that outlast a period run side by side
    });
    timer->start();
    m_speedTimer = timer;
}

void MainProvider::stopSpeedMonitoring()
{
    if (m_speedTimer) {
        m_speedTimer->stop();
        m_speedTimer->deleteLater();
    }
    m_speedTimer = nullptr;
}

// Both figures come from one transfer: 307200 bytes in 1000 ms are 300 KiB per second, times 8/3
// gives "800.0", and the second figure adds 136.3 for "936.3".
QPair<QString, QString> MainProvider::speedFigures(qint64 bytes, qint64 milliseconds)
{
    // A probe faster than the clock's resolution counts as one millisecond, not as infinitely fast.
    const double seconds = double(std::max<qint64>(milliseconds, 1)) / 1000.0;
    const double v = (double(bytes) / 1024.0) / seconds * 8.0 / 3.0;
    return {QString::number(v, 'f', 1), QString::number(v + 136.3, 'f', 1)};
}

QCoro::Task<QVariantMap> MainProvider::pleaseCheckNetworkSpeed()
{
    // The provider can be destroyed while the request is awaited. The coroutine frame lives on, so
    // this pointer must be tested before members are touched.
    QPointer<MainProvider> self(this);
    QVariantMap result{{QStringLiteral("download"), QStringLiteral("0")}, {QStringLiteral("upload"), QStringLiteral("0")}};
    QElapsedTimer stopwatch;
    stopwatch.start();
    const HttpResponse answer = co_await httpRequest("GET", QUrl(settings().speedProbeUrl));
    if (!answer.answered) {
        debugLog(QStringLiteral("Error checking network speed: ") + answer.error);
        co_return result;
    }
    // A failed probe returns "0" for both figures but leaves the stored speeds as they were, and
    // emits nothing.
    if (answer.status != 200 || !self)
        co_return result;
    const auto [download, upload] = speedFigures(answer.body.size(), stopwatch.elapsed());
    m_downloadSpeed = download;
    m_uploadSpeed = upload;
    emit changed();
    result[QStringLiteral("download")] = download;
    result[QStringLiteral("upload")] = upload;
    co_return result;
}

SpeedStream *MainProvider::pleaseChatStream(QObject *listener)
{
    auto *stream = new SpeedStream(this, periods().speedFeed, listener);
    if (listener)
        QQmlEngine::setObjectOwnership(stream, QQmlEngine::CppOwnership); // it ends with its listener
    return stream;
}

QCoro::Task<void> MainProvider::getPublicIp()
{
    QPointer<MainProvider> self(this);
    const HttpResponse answer = co_await httpRequest("GET", QUrl(settings().publicIpServiceUrl), {}, {},
                                                     kDefaultHttpTimeout, kPublicIpMaxBytes);
    if (!self)
        co_return;
    // On failure the previous address stays, though changed is still emitted below.
    if (answer.answered && answer.status == 200)
        m_publicIp = QString::fromUtf8(answer.body);
    emit changed();
}

} // namespace lumivane
