#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <optional>
#include <vector>

namespace lumivane::tunneld {

// One peer's counters as the WireGuard device reports them.
struct PeerSample
{
    QByteArray publicKey;
    quint64 rxBytes = 0;
    quint64 txBytes = 0;
    qint64 latestHandshake = 0;  // seconds since the epoch; 0 before the first
    int persistentKeepalive = 0; // seconds; 0 when off
};

// The device's peers at one moment of a clock that does not jump (the manager's monotonic time).
struct DeviceSample
{
    std::chrono::milliseconds at{};
    QList<PeerSample> peers;
};

// Judges from successive samples whether a tunnel still carries traffic. Pure: it reads no clock
// and no device; the manager feeds it and asks when to sample next.
//
// A live peer answers what we send: WireGuard sends a keepalive back at the latest 10 s after data
// arrives, and starts a new handshake when 15 s pass without an answer (its keepalive and rekey
// timeouts). So a tunnel whose sent bytes grew while nothing came back for longer than that is
// stalled. Right after a resume or a change of the route to the endpoint the old path is likely
// gone, so one sampling step without an answer is enough. A tunnel that sends nothing (keepalives
// aside) is idle and never judged, and is sampled rarely: judging it costs next to nothing.
class TunnelHealth
{
public:
    enum class Verdict {
        Idle,       // nothing sent waits for an answer
        Healthy,    // what was sent is being answered
        Unanswered, // sent bytes are waiting for an answer, not yet for long
        Stalled,    // they waited too long: the path or the peer is gone
    };

    static constexpr std::chrono::seconds kStallAfter{15};
    static constexpr std::chrono::seconds kStallAfterEvent{1};
    static constexpr std::chrono::seconds kIdleSampling{5};
    static constexpr std::chrono::seconds kBusySampling{1};
    // A keepalive is a data message with nothing inside: header and tag only.
    static constexpr quint64 kKeepaliveBytes = 32;

    // Takes the next sample; returns the verdict for the whole tunnel (its worst peer).
    Verdict observe(const DeviceSample &sample);
    Verdict verdict() const { return m_verdict; }

    // The machine woke up, or the route to the endpoint changed, at `at`: from now until a peer
    // is heard from, traffic without an answer stalls after one sampling step.
    void noteResume(std::chrono::milliseconds at) { arm(at); }
    void noteRouteChange(std::chrono::milliseconds at) { arm(at); }

    // Forgets every sample (after a recovery or a rebuild: the next sample is a fresh baseline).
    void reset();

    // When the manager should sample again: rarely while idle, every second while an answer is
    // due or after an event, so that a stall is seen within about a second of its time.
    std::chrono::milliseconds nextSampleIn() const;

private:
    struct Peer
    {
        PeerSample last;
        std::chrono::milliseconds lastAt{};
        std::optional<std::chrono::milliseconds> unansweredSince;
        std::optional<std::chrono::milliseconds> armedAt;
        Verdict verdict = Verdict::Idle;
    };

    void arm(std::chrono::milliseconds at);
    Verdict judge(Peer &peer, const PeerSample &now, std::chrono::milliseconds at) const;

    std::vector<Peer> m_peers;
    std::optional<std::chrono::milliseconds> m_armedAt; // for peers not sampled yet
    Verdict m_verdict = Verdict::Idle;
};

} // namespace lumivane::tunneld
