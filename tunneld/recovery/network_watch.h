#pragma once

#include <QFlags>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

struct nl_msg;
struct nl_sock;
class QSocketNotifier;

namespace lumivane::tunneld {

// Tells when the host's network changed: links, addresses, routes or policy rules, IPv4 or IPv6,
// as the kernel announces them over rtnetlink. A burst of announcements (a link going down takes
// its addresses and routes with it) comes out as one changed(), sent a short while after the first.
// Nothing is open while stopped: no socket, no timer.
class NetworkWatch : public QObject
{
    Q_OBJECT
public:
    enum class Change {
        Link = 0x1,
        Address = 0x2,
        Route = 0x4,
        Rule = 0x8,
        // The kernel dropped announcements (our socket's buffer overflowed): anything may have changed.
        Lost = 0x10,
    };
    Q_DECLARE_FLAGS(Changes, Change)

    explicit NetworkWatch(QObject *parent = nullptr);
    ~NetworkWatch() override;

    // Subscribes in the network namespace of the calling thread. Returns an error text, or an
    // empty string when watching (also when it already was).
    QString start();
    void stop();
    bool isRunning() const { return m_socket != nullptr; }

    // How long announcements are gathered before changed() (250 ms unless a test says otherwise).
    void setGatherTime(std::chrono::milliseconds time) { m_gather.setInterval(time); }
    // The socket's receive buffer in bytes, applied at the next start (tests make it overflow).
    void setReceiveBuffer(int bytes) { m_receiveBuffer = bytes; }

signals:
    void changed(lumivane::tunneld::NetworkWatch::Changes what);

private:
    void readAnnouncements();
    void note(Changes what);
    void flush();
    static int onMessage(::nl_msg *message, void *self);

    struct SocketDeleter
    {
        void operator()(nl_sock *socket) const;
    };
    std::unique_ptr<nl_sock, SocketDeleter> m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_gather;
    Changes m_pending;
    int m_receiveBuffer;
};

} // namespace lumivane::tunneld

Q_DECLARE_OPERATORS_FOR_FLAGS(lumivane::tunneld::NetworkWatch::Changes)
