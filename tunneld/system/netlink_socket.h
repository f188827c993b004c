#pragma once

#include <QList>
#include <QString>

#include <functional>

struct nl_sock;
struct nl_msg;
struct nlmsghdr;

// One netlink socket of the daemon's own (rtnetlink or generic netlink), with requests that wait
// for the kernel's acknowledgement and dumps read to their end. The kernel answers these at once,
// so they run on the event loop without waiting on anything outside the machine.
namespace lumivane::tunneld {

class NetlinkSocket
{
public:
    explicit NetlinkSocket(int protocol);
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;

    bool ok() const { return m_sock != nullptr; }
    QString error() const { return m_error; }
    nl_sock *get() const { return m_sock; }

    // Sends the message (taking it) and waits for the acknowledgement: 0, or a negative errno.
    int request(nl_msg *message);
    // Sends the messages (taking them) a few hundred to a write and waits for every
    // acknowledgement: 0 or a negative errno for each, in their order.
    QList<int> requestAll(const QList<nl_msg *> &messages);
    // Sends a dump request (taking it) and hands every answer to `each` until the dump ends:
    // 0, or a negative errno.
    int dump(nl_msg *message, const std::function<void(nlmsghdr *)> &each);
    // Sends a request for one object (taking it) and hands the answer to `answer`: 0, or a
    // negative errno (the kernel's refusal, such as ENETUNREACH for a route lookup).
    int ask(nl_msg *message, const std::function<void(nlmsghdr *)> &answer);

private:
    int exchange(nl_msg *message, int flags, const std::function<void(nlmsghdr *)> &each, bool one);

    nl_sock *m_sock = nullptr;
    QString m_error;
};

// "File exists" and the like, from a negative errno.
QString errnoText(int negativeErrno);

} // namespace lumivane::tunneld
