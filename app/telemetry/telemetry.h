#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>

namespace lumivane {

class SpeedStream;

// What the home screen shows about the connection besides its status: the two speed figures,
// sampled from a probe while connected, and the public IP.
class Telemetry : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY speedChanged)
    Q_PROPERTY(QString uploadSpeed READ uploadSpeed NOTIFY speedChanged)
    Q_PROPERTY(QString publicIp READ publicIp NOTIFY publicIpChanged)

public:
    // Speed sampling sends a probe only while `isConnected` answers true.
    explicit Telemetry(std::function<bool()> isConnected, QObject *parent = nullptr);

    QString downloadSpeed() const { return m_downloadSpeed; }
    QString uploadSpeed() const { return m_uploadSpeed; }
    QString publicIp() const { return m_publicIp; }

    // (Re)starts speed sampling: each period, one sample while connected.
    void startSpeedMonitoring();
    // Stops speed sampling; the last figures stay.
    void stopSpeedMonitoring();
    bool isSpeedMonitoring() const { return m_speedTimer && m_speedTimer->isActive(); }
    // Times one download of the speed probe. Answers {"download", "upload"}, texts with one
    // decimal; "0" and "0", with nothing changed, when the probe does not answer 200.
    QCoro::Task<QVariantMap> pleaseCheckNetworkSpeed();
    // The figures of a probe of `bytes` that took `milliseconds`: kilobytes per second times 8/3,
    // and that plus 136.3, each with one decimal.
    static QPair<QString, QString> speedFigures(qint64 bytes, qint64 milliseconds);
    // A new speed feed, owned by `listener` when given (speed_feed.cpp).
    SpeedStream *pleaseChatStream(QObject *listener = nullptr);

    // Fetches the public IP text; a failure leaves it as it was. Announces a change in any case.
    QCoro::Task<void> getPublicIp();

signals:
    void speedChanged();
    void publicIpChanged();
    // The holder announces a change (MainProvider::changed), whether or not a value changed.
    void announced();

private:
    std::function<bool()> m_isConnected;
    QPointer<QTimer> m_speedTimer;
    QString m_downloadSpeed = QStringLiteral("0");
    QString m_uploadSpeed = QStringLiteral("0");
    QString m_publicIp;
};

} // namespace lumivane
