#include "recovery/tunnel_health.h"

#include <algorithm>

namespace lumivane::tunneld {

using std::chrono::milliseconds;

void TunnelHealth::arm(milliseconds at)
{
    m_armedAt = at;
    for (Peer &peer : m_peers)
        peer.armedAt = at;
}

void TunnelHealth::reset()
{
    m_peers.clear();
    m_armedAt.reset();
    m_verdict = Verdict::Idle;
}

TunnelHealth::Verdict TunnelHealth::observe(const DeviceSample &sample)
{
    std::vector<Peer> next;
    next.reserve(sample.peers.size());
    Verdict worst = Verdict::Idle;
    for (const PeerSample &now : sample.peers) {
        auto known =
            std::find_if(m_peers.begin(), m_peers.end(), [&](const Peer &p) { return p.last.publicKey == now.publicKey; });
        Peer peer;
        // Counters that went back belong to a device made again: start over from them.
        if (known != m_peers.end() && now.rxBytes >= known->last.rxBytes && now.txBytes >= known->last.txBytes) {
            peer = *known;
            peer.verdict = judge(peer, now, sample.at);
        } else {
            peer.armedAt = m_armedAt;
        }
        peer.last = now;
        peer.lastAt = sample.at;
        worst = std::max(worst, peer.verdict);
        next.push_back(std::move(peer));
    }
    m_peers = std::move(next);
    m_verdict = worst;
    // An event stays in force until every peer has been heard from since.
    if (std::none_of(m_peers.begin(), m_peers.end(), [](const Peer &p) { return p.armedAt.has_value(); }) && !m_peers.empty())
        m_armedAt.reset();
    return worst;
}

TunnelHealth::Verdict TunnelHealth::judge(Peer &peer, const PeerSample &now, milliseconds at) const
{
    const PeerSample &was = peer.last;
    const bool heard = now.rxBytes > was.rxBytes || now.latestHandshake > was.latestHandshake;
    // Persistent keepalives are sent whatever happens and never answered: they are not traffic.
    quint64 keepalives = 0;
    if (now.persistentKeepalive > 0) {
        const auto interval = std::chrono::duration_cast<std::chrono::seconds>(at - peer.lastAt);
        keepalives = kKeepaliveBytes * quint64(interval.count() / now.persistentKeepalive + 1);
    }
    const bool sent = now.txBytes - was.txBytes > keepalives;

    if (heard) {
        peer.unansweredSince.reset();
        peer.armedAt.reset();
        return Verdict::Healthy;
    }
    // The bytes left at some point since the last sample; counting from this one never judges
    // too early.
    if (sent && !peer.unansweredSince)
        peer.unansweredSince = at;
    if (!peer.unansweredSince)
        return Verdict::Idle;
    const milliseconds allowed = peer.armedAt ? milliseconds(kStallAfterEvent) : milliseconds(kStallAfter);
    return at - *peer.unansweredSince >= allowed ? Verdict::Stalled : Verdict::Unanswered;
}

std::chrono::milliseconds TunnelHealth::nextSampleIn() const
{
    const bool busy = m_verdict != Verdict::Idle || m_armedAt.has_value();
    return busy ? milliseconds(kBusySampling) : milliseconds(kIdleSampling);
}

} // namespace lumivane::tunneld
