#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>

namespace lumivane {

// The connection timer's logic: counts up from the stored "connectTime" (or from its creation
// when there is none) and ticks once a second for as long as it exists.
class ConnectionTimerModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text NOTIFY changed)
public:
    static constexpr std::chrono::milliseconds kTickPeriod{1000};

    // Starts loading the start time and the ticking at once.
    explicit ConnectionTimerModel(QObject *parent = nullptr);

    // HH:MM:SS of the elapsed time.
    QString text() const { return format(m_elapsed); }
    std::chrono::milliseconds elapsed() const { return m_elapsed; }
    bool isTicking() const { return m_ticker.isActive(); }

    // Hours are not wrapped at 24; minutes and seconds are. Each part has at least two digits.
    static QString format(std::chrono::milliseconds elapsed);

signals:
    void changed();

private:
    QCoro::Task<void> loadStartTime();

    QTimer m_ticker;
    std::chrono::milliseconds m_elapsed{0};
};

} // namespace lumivane
