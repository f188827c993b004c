/*
 * Sends desktop notifications over D-Bus, at most one per quiet period. post() sends at once when
 * the timer is idle, and otherwise stores the message in m_waiting for the timer to send later.
 * send() restarts the timer each time, so a message sent at the end of one period opens the next.
 * The id in the service's answer is kept in m_id and passed along with the next call.
 */
#include "host/linux/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <cstdio>

namespace lumivane::host {
namespace {

constexpr auto kService = "org.freedesktop.Notifications";
constexpr auto kPath = "/org/freedesktop/Notifications";
constexpr auto kDesktopId = "app.lumivane.Lumivane";

} // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kQuietPeriod);
    connect(&m_quiet, &QTimer::timeout, this, [this] {
        if (!m_waiting)
            return;
        const Message message = *m_waiting;
        m_waiting.reset();
        send(message);
    });
}

void DesktopNotifier::post(const QString &summary, const QString &body)
{
    if (!m_available)
        return;
    const Message message{summary, body};
    if (m_quiet.isActive()) {
        m_waiting = message; // only the newest waits
        return;
    }
    if (m_lastSent && m_lastSent->summary == summary && m_lastSent->body == body)
        return; // already what the desktop shows
    send(message);
}

void DesktopNotifier::send(const Message &message)
{
    if (!m_bus.isConnected()) {
        m_available = false;
        std::fputs("lumivane: no session bus, so no desktop notifications\n", stderr);
        return;
    }
    // Recorded and timed when the call goes out, not when the answer comes, so a slow service
    // cannot let a second message through early.
    m_lastSent = message;
    m_quiet.start();
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kService), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopId)}};
    // An m_id of 0 asks for a new notification, any other value replaces that one, and the closing
    // -1 leaves the display time to the service.
    call << QStringLiteral("Lumivane") << m_id << QString::fromLatin1(kDesktopId) << message.summary << message.body
         << QStringList() << hints << -1;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<uint> reply = *finished;
        if (reply.isError()) {
            // Only a missing service turns notifications off for good. After another error
            // m_available stays true and later messages are still tried.
            if (m_available && reply.error().type() == QDBusError::ServiceUnknown) {
                m_available = false;
                m_quiet.stop();
                m_waiting.reset();
                std::fputs("lumivane: this desktop has no notification service, so no desktop notifications\n", stderr);
            }
            return;
        }
        m_id = reply.value();
        emit delivered(m_id);
    });
}

} // namespace lumivane::host
