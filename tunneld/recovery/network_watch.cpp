/*
 * Listens to the kernel's announcements about links, addresses, routes and rules and reports them
 * in merged form. start() opens a netlink socket and a notifier; when the socket is readable,
 * readAnnouncements() has libnl call onMessage(), which maps the message type to a flag and passes
 * it to note(). The flags collect in m_pending until the timer fires and flush() emits them as one
 * changed() signal. stop() drops all of this, and start() may follow it again.
 */
#include "recovery/network_watch.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <linux/rtnetlink.h>

namespace lumivane::tunneld {

Q_LOGGING_CATEGORY(lcWatch, "lumivane.tunneld.watch")

namespace {

constexpr std::chrono::milliseconds kGatherTime{250};
// A link going down announces itself, its addresses and every route through it: room for a few
// hundred messages before the kernel has to drop any.
constexpr int kReceiveBuffer = 1 << 20;
// Announcements read per wake-up; the notifier fires again for the rest.
constexpr int kReadsPerWake = 64;

// Types outside the list give an empty set, which note() ignores, so they neither start the timer
// nor cause a signal.
NetworkWatch::Changes changeOf(int type)
{
    using C = NetworkWatch::Change;
    switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        return C::Link;
    case RTM_NEWADDR:
    case RTM_DELADDR:
        return C::Address;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return C::Route;
    case RTM_NEWRULE:
    case RTM_DELRULE:
        return C::Rule;
    default:
        return {};
    }
}

} // namespace

void NetworkWatch::SocketDeleter::operator()(nl_sock *socket) const
{
    nl_socket_free(socket); // also closes it
}

NetworkWatch::NetworkWatch(QObject *parent) : QObject(parent), m_receiveBuffer(kReceiveBuffer)
{
    m_gather.setSingleShot(true);
    m_gather.setInterval(kGatherTime);
    connect(&m_gather, &QTimer::timeout, this, &NetworkWatch::flush);
}

NetworkWatch::~NetworkWatch()
{
    stop();
}

QString NetworkWatch::start()
{
    if (m_socket)
        return {};
    // The socket stays in a local owner until the setup is done: an early return frees it and
    // leaves m_socket empty, so start() can be tried again.
    std::unique_ptr<nl_sock, SocketDeleter> socket(nl_socket_alloc());
    if (!socket)
        return QStringLiteral("cannot watch the network: out of memory");
    // Announcements carry the kernel's sequence numbers, not ours.
    nl_socket_disable_seq_check(socket.get());
    nl_socket_modify_cb(socket.get(), NL_CB_VALID, NL_CB_CUSTOM, &NetworkWatch::onMessage, this);
    int error = nl_connect(socket.get(), NETLINK_ROUTE);
    if (error >= 0)
        error = nl_socket_add_memberships(socket.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                          RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE, 0);
    // readAnnouncements() reads until nothing is left; on a blocking socket that last read would
    // hang the event loop.
    if (error >= 0)
        error = nl_socket_set_nonblocking(socket.get());
    if (error < 0)
        return QStringLiteral("cannot watch the network: %1").arg(QString::fromUtf8(nl_geterror(error)));
    if (nl_socket_set_buffer_size(socket.get(), m_receiveBuffer, 0) < 0)
        qCInfo(lcWatch) << "keeping the default netlink buffer; a burst may come out as a lost change";

    m_notifier = std::make_unique<QSocketNotifier>(nl_socket_get_fd(socket.get()), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &NetworkWatch::readAnnouncements);
    m_socket = std::move(socket);
    m_pending = {};
    qCDebug(lcWatch) << "watching links, addresses, routes and rules";
    return {};
}

void NetworkWatch::stop()
{
    // Changes gathered but not yet reported are dropped, so the timer emits nothing after a stop.
    m_gather.stop();
    m_pending = {};
    m_notifier.reset(); // before its socket closes
    m_socket.reset();
}

void NetworkWatch::readAnnouncements()
{
    for (int i = 0; i < kReadsPerWake && m_socket; ++i) {
        const int result = nl_recvmsgs_default(m_socket.get());
        if (result == -NLE_AGAIN)
            return;
        if (result < 0) {
            // ENOBUFS (reported as out of memory) means announcements were dropped.
            qCDebug(lcWatch) << "netlink read:" << nl_geterror(result);
            note(Change::Lost);
            return;
        }
    }
}

int NetworkWatch::onMessage(nl_msg *message, void *self)
{
    static_cast<NetworkWatch *>(self)->note(changeOf(nlmsg_hdr(message)->nlmsg_type));
    return NL_OK;
}

void NetworkWatch::note(Changes what)
{
    if (!what)
        return;
    m_pending |= what;
    // A running timer is not restarted, so a steady stream of changes cannot put the signal off
    // forever. Changes at 0, 100 and 240 ms go out together at about 250 ms; one at 300 ms starts
    // a new wait.
    if (!m_gather.isActive())
        m_gather.start();
}

void NetworkWatch::flush()
{
    // The set is emptied before the signal, so a change noted while a slot runs is kept for the
    // next round instead of being wiped.
    const Changes what = m_pending;
    m_pending = {};
    if (what)
        emit changed(what);
}

} // namespace lumivane::tunneld
