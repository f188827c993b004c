#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <chrono>

namespace lumivane {

class MainProvider;
class Telemetry;

// Yields the current speed figures, {"download", "upload"}, once a period from its creation on.
// Each listener makes its own; it ends with its parent.
class SpeedStream : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantMap latest READ latest NOTIFY yielded)
    Q_PROPERTY(bool hasYielded READ hasYielded NOTIFY yielded)
public:
    SpeedStream(Telemetry *telemetry, std::chrono::milliseconds period, QObject *parent = nullptr);
    // The figures of the provider's telemetry (defined beside MainProvider).
    SpeedStream(MainProvider *provider, std::chrono::milliseconds period, QObject *parent = nullptr);

    QVariantMap latest() const { return m_latest; }
    bool hasYielded() const { return !m_latest.isEmpty(); }

signals:
    void yielded(const QVariantMap &speeds);

private:
    QPointer<Telemetry> m_telemetry;
    QTimer m_timer;
    QVariantMap m_latest;
};

} // namespace lumivane
