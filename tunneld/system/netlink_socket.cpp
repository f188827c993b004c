#include "system/netlink_socket.h"

#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <QHash>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumivane::tunneld {

namespace {

// libnl reports its own codes; callers compare kernel errno values (EEXIST, ENOENT, ...).
int errnoOf(int nlError)
{
    switch (-nlError) {
    case NLE_EXIST: return -EEXIST;
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV: return -ENODEV;
    case NLE_PERM: return -EPERM;
    case NLE_BUSY: return -EBUSY;
    case NLE_INVAL: return -EINVAL;
    case NLE_NOADDR: return -EADDRNOTAVAIL;
    case NLE_AF_NOSUPPORT: return -EAFNOSUPPORT;
    case NLE_OPNOTSUPP: return -EOPNOTSUPP;
    case NLE_NOMEM: return -ENOMEM;
    default: return -EIO;
    }
}

struct DumpState
{
    const std::function<void(nlmsghdr *)> *each;
    bool one = false;
    int kernelError = 0;
};

int onValid(nl_msg *message, void *arg)
{
    auto *state = static_cast<DumpState *>(arg);
    (*state->each)(nlmsg_hdr(message));
    return state->one ? NL_STOP : NL_OK;
}

int onError(sockaddr_nl *, nlmsgerr *error, void *arg)
{
    static_cast<DumpState *>(arg)->kernelError = error->error;
    return NL_STOP;
}

// Reads the kernel's answers until the dump ends, the one answer came, or (untilAck) the
// acknowledgement: 0 or the kernel's own negative errno.
int receive(nl_sock *sock, DumpState &state, bool untilAck)
{
    nl_cb *base = nl_socket_get_cb(sock);
    nl_cb *callbacks = nl_cb_clone(base);
    nl_cb_put(base);
    if (state.each)
        nl_cb_set(callbacks, NL_CB_VALID, NL_CB_CUSTOM, onValid, &state);
    if (untilAck)
        nl_cb_set(callbacks, NL_CB_ACK, NL_CB_CUSTOM, [](nl_msg *, void *) { return int(NL_STOP); }, nullptr);
    nl_cb_err(callbacks, NL_CB_CUSTOM, onError, &state);
    const int received = nl_recvmsgs(sock, callbacks);
    nl_cb_put(callbacks);
    if (state.kernelError)
        return state.kernelError;
    return received < 0 ? errnoOf(received) : 0;
}

// Acknowledgements per write of a batch: each takes up to a kilobyte of the receive buffer until
// read, and one that does not fit is lost.
constexpr int kBatch = 256;

struct BatchState
{
    QHash<quint32, int> indexOfSeq;
    QList<int> *results;
    int answered = 0;
};

// Until its acknowledgement comes.
constexpr int kUnanswered = 1;

void answer(BatchState *state, quint32 seq, int result)
{
    const auto index = state->indexOfSeq.constFind(seq);
    if (index == state->indexOfSeq.constEnd() || (*state->results)[*index] != kUnanswered)
        return;
    (*state->results)[*index] = result;
    ++state->answered;
}

int onBatchAck(nl_msg *message, void *arg)
{
    answer(static_cast<BatchState *>(arg), nlmsg_hdr(message)->nlmsg_seq, 0);
    return NL_OK;
}

int onBatchError(sockaddr_nl *, nlmsgerr *error, void *arg)
{
    answer(static_cast<BatchState *>(arg), error->msg.nlmsg_seq, error->error);
    return NL_SKIP;
}

int acceptAnySeq(nl_msg *, void *)
{
    return NL_OK;
}

} // namespace

NetlinkSocket::NetlinkSocket(int protocol)
{
    m_sock = nl_socket_alloc();
    if (!m_sock) {
        m_error = QStringLiteral("cannot allocate a netlink socket");
        return;
    }
    if (const int err = nl_connect(m_sock, protocol); err < 0) {
        m_error = QStringLiteral("cannot open a netlink socket: %1").arg(QString::fromUtf8(nl_geterror(err)));
        nl_socket_free(m_sock);
        m_sock = nullptr;
        return;
    }
    // Large enough for a dump of a busy routing table in few reads.
    nl_socket_set_buffer_size(m_sock, 1 << 20, 1 << 20);
}

NetlinkSocket::~NetlinkSocket()
{
    if (m_sock)
        nl_socket_free(m_sock);
}

int NetlinkSocket::request(nl_msg *message)
{
    if (!m_sock) {
        nlmsg_free(message);
        return -ENOTCONN;
    }
    nlmsg_hdr(message)->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    const int sent = nl_send_auto(m_sock, message);
    nlmsg_free(message);
    if (sent < 0)
        return errnoOf(sent);
    // Not nl_wait_for_ack: libnl folds the kernel's errno into codes of its own (EADDRINUSE comes
    // back as "exists"); the kernel's own number is what the caller reports.
    DumpState state{nullptr, false};
    return receive(m_sock, state, true);
}

QList<int> NetlinkSocket::requestAll(const QList<nl_msg *> &messages)
{
    QList<int> results(messages.size(), m_sock ? -EIO : -ENOTCONN);
    if (!m_sock) {
        for (nl_msg *message : messages)
            nlmsg_free(message);
        return results;
    }
    // A lost acknowledgement must not hold the daemon for ever.
    const timeval limit{5, 0};
    setsockopt(nl_socket_get_fd(m_sock), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (qsizetype first = 0; first < messages.size(); first += kBatch) {
        const qsizetype end = std::min<qsizetype>(first + kBatch, messages.size());
        BatchState state{{}, &results};
        QByteArray batch;
        for (qsizetype i = first; i < end; ++i) {
            nl_msg *message = messages[i];
            nl_complete_msg(m_sock, message); // our port, the next sequence number, request and ack flags
            nlmsghdr *header = nlmsg_hdr(message);
            state.indexOfSeq.insert(header->nlmsg_seq, int(i));
            results[i] = kUnanswered;
            batch.append(reinterpret_cast<const char *>(header), int(NLMSG_ALIGN(header->nlmsg_len)));
            nlmsg_free(message);
        }
        const int expected = int(end - first);
        if (nl_sendto(m_sock, batch.data(), size_t(batch.size())) < 0) {
            for (qsizetype i = first; i < messages.size(); ++i)
                results[i] = -EIO;
            for (qsizetype i = end; i < messages.size(); ++i)
                nlmsg_free(messages[i]);
            return results;
        }
        nl_cb *base = nl_socket_get_cb(m_sock);
        nl_cb *callbacks = nl_cb_clone(base);
        nl_cb_put(base);
        nl_cb_set(callbacks, NL_CB_ACK, NL_CB_CUSTOM, onBatchAck, &state);
        nl_cb_set(callbacks, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, acceptAnySeq, nullptr);
        nl_cb_err(callbacks, NL_CB_CUSTOM, onBatchError, &state);
        while (state.answered < expected) {
            const int before = state.answered;
            const int received = nl_recvmsgs(m_sock, callbacks);
            if (received < 0 || (received == 0 && state.answered == before))
                break;
        }
        nl_cb_put(callbacks);
        if (state.answered < expected) {
            // Unanswered: the kernel may or may not have taken them.
            for (qsizetype i = first; i < messages.size(); ++i) {
                if (i >= end || results[i] == kUnanswered)
                    results[i] = -ETIMEDOUT;
            }
            for (qsizetype i = end; i < messages.size(); ++i)
                nlmsg_free(messages[i]);
            return results;
        }
    }
    return results;
}

int NetlinkSocket::dump(nl_msg *message, const std::function<void(nlmsghdr *)> &each)
{
    return exchange(message, NLM_F_REQUEST | NLM_F_DUMP, each, false);
}

int NetlinkSocket::ask(nl_msg *message, const std::function<void(nlmsghdr *)> &answer)
{
    return exchange(message, NLM_F_REQUEST, answer, true);
}

int NetlinkSocket::exchange(nl_msg *message, int flags, const std::function<void(nlmsghdr *)> &each, bool one)
{
    if (!m_sock) {
        nlmsg_free(message);
        return -ENOTCONN;
    }
    nlmsg_hdr(message)->nlmsg_flags |= quint16(flags);
    const int sent = nl_send_auto(m_sock, message);
    nlmsg_free(message);
    if (sent < 0)
        return errnoOf(sent);
    DumpState state{&each, one};
    return receive(m_sock, state, false);
}

QString errnoText(int negativeErrno)
{
    return QString::fromLocal8Bit(strerror(-negativeErrno));
}

} // namespace lumivane::tunneld
