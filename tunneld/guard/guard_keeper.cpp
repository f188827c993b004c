#include "guard/guard_keeper.h"

namespace lumivane::tunneld {

GuardKeeper::GuardKeeper(QString stateDirectory) : m_state(std::move(stateDirectory)) {}

GuardKeeper::Resumed GuardKeeper::resume()
{
    const TargetState::ReadResult read = m_state.read();
    if (read.status == TargetState::Status::Damaged) {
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
    const Target target{true, inputs};
    if (const QString invalid = GuardRules(inputs).error(); !invalid.isEmpty())
        return invalid;
    if (const QString error = m_state.write(target); !error.isEmpty())
        return error;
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
    Target target = m_target;
    target.guard.settings = settings;
    if (const QString error = m_state.write(target); !error.isEmpty())
        return error;
    m_target = target;
    return m_target.connected ? m_guard.apply(m_target.guard) : QString();
}

QString GuardKeeper::allowProvisioning(const QHostAddress &node)
{
    if (!node.isNull() && !wantsConnected())
        return {}; // nothing blocks it
    return TrafficGuard::allowProvisioning(node, kProvisioningSeconds);
}

QString GuardKeeper::disconnected()
{
    m_target.connected = false;
    m_damaged = false;
    // Without a written target, no file is as good: both read as "disconnected".
    QString error = m_state.write(m_target);
    if (!error.isEmpty() && m_state.remove().isEmpty())
        error.clear();
    const QString removed = m_guard.remove();
    return error.isEmpty() ? removed : error;
}

} // namespace lumivane::tunneld
