#pragma once

// guard/: the kill switch. It owns the guard's settings, the text of its nftables table
// (guard_rules.h), the table in the kernel (traffic_guard.h), the target kept on disk that says
// whether the user wants to be connected (target_state.h), and this keeper, which orders the two
// through the daemon's life. It may call system/'s nftables wrapper and read a tunnel's parsed
// configuration; the tunnel manager calls it at each start, stop, change and recovery.

#include "guard/target_state.h"
#include "guard/traffic_guard.h"

#include <QDeadlineTimer>
#include <QString>

#include <chrono>

namespace lumivane::tunneld {

// Keeps the target on disk and the guard table in the kernel in step through the daemon's life,
// in the order that makes a crash at any point end blocked while the user wants to be connected,
// and unblocked once they do not.
class GuardKeeper
{
public:
    explicit GuardKeeper(QString stateDirectory);

    struct Resumed
    {
        bool wantsConnected = false; // report "connecting" until a start or a stop
        QString error;               // for the log; the guard's state is still the safe one
    };
    // At daemon start: blocks again for a target "connected", removes the table otherwise, and
    // leaves the kernel's table alone when the target cannot be read (a stop clears it).
    Resumed resume();

    // Before a start's first step: the target first, then the table. An error fails the start.
    QString connecting(const GuardInputs &inputs);
    // After the daemon's own rebuild of the tunnel or a move of its node: the table follows the
    // new inputs while the target on disk still says connected, and is left alone otherwise.
    QString follow(const GuardInputs &inputs);
    // New settings: kept, and applied at once while connected.
    QString change(const GuardSettings &settings);
    // Takes the target on disk as it is now: one removed behind the daemon's back (by
    // --reset-firewall) ends the wish to be connected, so that nothing blocks again by itself.
    // Answers wantsConnected().
    bool reread();
    // A stop, whatever became of the tunnel: the target first, then the table goes.
    QString disconnected();
    // While the user wants to be connected, the node's provisioning port passes for a short
    // while (a null address closes it): the request for a configuration goes out even when the
    // tunnel cannot carry it (the node on the local network, the tunnel dead after a crash).
    static constexpr int kProvisioningSeconds = 30;
    QString allowProvisioning(const QHostAddress &node);

    // The sign-in window of a network that needs a page seen first (GuardRules::portalText): open
    // or renewed for `seconds` with the network's own resolvers, only while the kill switch holds
    // the traffic. It closes by itself in the kernel when the time is up; closePortalWindow()
    // closes it at once. A start's new table closes it; a change of settings keeps it.
    bool blocksAll() const;
    QString openPortalWindow(const QList<QHostAddress> &resolvers, std::chrono::seconds length);
    QString closePortalWindow();
    // Seconds left while open, else 0.
    int portalSecondsLeft() const;

    bool wantsConnected() const { return m_target.connected || m_damaged; }
    GuardSettings settings() const { return m_target.guard.settings; }
    // What the target's guard is built from (its mark, endpoints, resolvers).
    const GuardInputs &inputs() const { return m_target.guard; }
    // Whether the tunnel's packets to `endpoint` pass the guard as the target has it (yes while
    // the target is unknown: the table in the kernel is then not ours to judge).
    bool letsTunnelTo(const GuardEndpoint &endpoint) const
    {
        return !m_target.connected || GuardRules(m_target.guard).letsTunnelTo(endpoint);
    }

private:
    TargetState m_state;
    TrafficGuard m_guard;
    Target m_target;
    bool m_damaged = false;
    QList<QHostAddress> m_portalResolvers;
    QDeadlineTimer m_portalEnds{QDeadlineTimer::Forever};
    bool m_portalOpen = false;
};

} // namespace lumivane::tunneld
