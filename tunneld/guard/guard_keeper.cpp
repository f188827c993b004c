/*
 * Keeps two records of one decision in step: the target on disk and the nftables table in the
 * kernel. connecting() writes the target before it loads the table, and disconnected() rewrites it
 * before it removes the table, so after a crash between the two, resume() finds the newer wish on
 * disk and completes it. Methods that return QString give an error text, empty on success.
 */
#include "guard/guard_keeper.h"

#include <algorithm>

namespace lumivane::tunneld {

GuardKeeper::GuardKeeper(QString stateDirectory) : m_state(std::move(stateDirectory)) {}

GuardKeeper::Resumed GuardKeeper::resume()
{
    const TargetState::ReadResult read = m_state.read();
    if (read.status == TargetState::Status::Damaged) {
        // From here wantsConnected() answers true whatever m_target holds, until a readable
        // target, a start or a stop clears the flag.
        m_damaged = true;
        return {true, read.error + QStringLiteral(": the firewall stays as it is until a stop")};
    }
    m_damaged = false;
    m_target = read.target;
    const QString error = m_target.connected ? m_guard.apply(m_target.guard) : m_guard.remove();
    return {m_target.connected, error};
}

QString GuardKeeper::connecting(const GuardInputs &inputs)
{
    m_portalOpen = false;
    const Target target{true, inputs};
    // These rules are built only to check the inputs: a refusal here leaves the disk, m_target and
    // the kernel's table untouched.
    if (const QString invalid = GuardRules(inputs).error(); !invalid.isEmpty())
        return invalid;
    if (const QString error = m_state.write(target); !error.isEmpty())
        return error;
    // Set before the table is loaded: if apply() fails, the target still says connected and
    // resume() tries again.
    m_target = target;
    m_damaged = false;
    return m_guard.apply(inputs);
}

QString GuardKeeper::follow(const GuardInputs &inputs)
{
    return reread() ? connecting(inputs) : QString();
}

bool GuardKeeper::reread()
{
    const TargetState::ReadResult read = m_state.read();
    if (read.status == TargetState::Status::Absent) {
        // Only the wish is dropped; the settings and other guard inputs stay in memory for later
        // use.
        m_target.connected = false;
        m_damaged = false;
    } else if (read.status == TargetState::Status::Read) {
        m_target = read.target;
        m_damaged = false;
    }
    return wantsConnected();
}

QString GuardKeeper::change(const GuardSettings &settings)
{
    reread();
    // Whether the user wanted to be connected cannot be told from an unreadable target: it stays
    // on disk as it is, so that a crash now still ends blocked, until a stop writes a sound one.
    if (m_damaged) {
        m_target.guard.settings = settings;
        return {};
    }
    // A copy, so that a failed write leaves m_target with the settings that are still on disk.
    Target target = m_target;
    target.guard.settings = settings;
    if (const QString error = m_state.write(target); !error.isEmpty())
        return error;
    m_target = target;
    if (!m_target.connected)
        return {};
    if (const QString error = m_guard.apply(m_target.guard); !error.isEmpty())
        return error;
    // The new table starts with empty sets: a sign-in window under way goes on.
    const int left = portalSecondsLeft();
    // Only the rest of the window is granted: 300 seconds opened 100 seconds ago come back as 200.
    // blocksAll() is asked again because the new settings may have turned the kill switch off.
    if (left > 0 && blocksAll())
        return TrafficGuard::setElements(GuardRules::portalText(m_portalResolvers, left), "the sign-in page");
    m_portalOpen = false;
    return {};
}

bool GuardKeeper::blocksAll() const
{
    return wantsConnected() && !m_damaged && GuardRules(m_target.guard).killSwitch() && TrafficGuard::present();
}

QString GuardKeeper::openPortalWindow(const QList<QHostAddress> &resolvers, std::chrono::seconds length)
{
    if (!blocksAll())
        return QStringLiteral("nothing blocks this network: the kill switch does not hold the traffic now");
    // At least 1, because portalText() takes 0 or less as an order to close.
    const int seconds = int(std::max<qint64>(1, length.count()));
    if (const QString error = TrafficGuard::setElements(GuardRules::portalText(resolvers, seconds), "the sign-in page");
        !error.isEmpty())
        return error;
    m_portalResolvers = resolvers;
    m_portalEnds = QDeadlineTimer(std::chrono::seconds(seconds));
    m_portalOpen = true;
    return {};
}

QString GuardKeeper::closePortalWindow()
{
    const bool wasOpen = m_portalOpen;
    m_portalOpen = false;
    if (!wasOpen)
        return {};
    return TrafficGuard::setElements(GuardRules::portalText({}, 0), "the end of the sign-in window");
}

int GuardKeeper::portalSecondsLeft() const
{
    // The flag has to be tested too: m_portalEnds starts as Forever, which never expires.
    if (!m_portalOpen || m_portalEnds.hasExpired())
        return 0;
    // Rounded up: "1" until the very end.
    return int((m_portalEnds.remainingTime() + 999) / 1000);
}

QString GuardKeeper::allowProvisioning(const QHostAddress &node)
{
    // A null address goes on even when disconnected, since it closes the opening.
    if (!node.isNull() && !wantsConnected())
        return {}; // nothing blocks it
    return TrafficGuard::allowProvisioning(node, kProvisioningSeconds);
}

QString GuardKeeper::disconnected()
{
    m_portalOpen = false;
    m_target.connected = false;
    m_damaged = false;
    // Without a written target, no file is as good: both read as "disconnected".
    QString error = m_state.write(m_target);
    if (!error.isEmpty() && m_state.remove().isEmpty())
        error.clear();
    // Runs even when the target could not be written, so a stop still unblocks; the write error is
    // then the one reported.
    const QString removed = m_guard.remove();
    return error.isEmpty() ? removed : error;
}

} // namespace lumivane::tunneld
