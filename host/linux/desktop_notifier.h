#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace lumivane::host {

// Desktop notifications through the desktop's notification service (org.freedesktop.Notifications
// on the session bus). The program keeps one notification: each new one replaces the one before,
// and after one is sent the next waits out a quiet period, so a link that goes up and down many
// times a minute shows as one notification that changes now and then, never as a pile. Where the
// desktop has no such service nothing is shown, and that is said once.
class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kQuietPeriod{10000};

    explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // Sent now, or at the end of the quiet period when one was sent just before (then only the
    // newest of those that came in between).
    void post(const QString &summary, const QString &body);
    // False once the desktop turned out to have no notification service.
    bool available() const { return m_available; }

    void setQuietPeriodForTesting(std::chrono::milliseconds period) { m_quiet.setInterval(period); }

signals:
    // The service's answer to a notification: its id.
    void delivered(uint id);

private:
    struct Message
    {
        QString summary;
        QString body;
    };
    void send(const Message &message);

    QDBusConnection m_bus;
    QTimer m_quiet;
    std::optional<Message> m_waiting;
    std::optional<Message> m_lastSent;
    uint m_id = 0; // the notification the next one replaces
    bool m_available = true;
};

} // namespace lumivane::host
