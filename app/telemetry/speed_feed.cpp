// The speed feed of the home screen: the figures of the moment, once a period.
#include "app/telemetry/speed_feed.h"

#include "app/core/periods.h"
#include "app/telemetry/telemetry.h"

#include <QQmlEngine>

namespace lumivane {

SpeedStream::SpeedStream(Telemetry *telemetry, std::chrono::milliseconds period, QObject *parent)
    : QObject(parent), m_telemetry(telemetry)
{
    m_timer.setInterval(period);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (!m_telemetry)
            return;
        m_latest = {{QStringLiteral("download"), m_telemetry->downloadSpeed()},
                    {QStringLiteral("upload"), m_telemetry->uploadSpeed()}};
        emit yielded(m_latest);
    });
    m_timer.start();
}

SpeedStream *Telemetry::pleaseChatStream(QObject *listener)
{
    auto *stream = new SpeedStream(this, connectionPeriods().speedFeed, listener);
    if (listener)
        QQmlEngine::setObjectOwnership(stream, QQmlEngine::CppOwnership); // it ends with its listener
    return stream;
}

} // namespace lumivane
