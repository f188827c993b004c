#pragma once

#include "guard/guard_rules.h"

#include <QString>

#include <optional>

namespace lumivane::tunneld {

// Puts the guard table in the kernel and takes it out again. The kernel keeps the table when the
// daemon dies, which is the point: traffic stays blocked until a daemon decides otherwise.
class TrafficGuard
{
public:
    // Replaces our table with the one the inputs call for (or removes it when they call for none),
    // all in one transaction: there is never a moment without rules, nor half a table. Returns an
    // error text, or an empty string.
    QString apply(const GuardInputs &inputs);
    // Removes our guard table if it is there.
    QString remove();
    // Lets the node's provisioning port through the table in the kernel for `seconds` (a null
    // address closes it again). Nothing to do without a table.
    static QString allowProvisioning(const QHostAddress &node, int seconds);
    // Runs one of GuardRules' texts for its timed sets; `what` names it in the error. Nothing to
    // do without a table.
    static QString setElements(const QByteArray &text, const char *what);
    // What apply() last put in place; none after remove() or before any apply().
    std::optional<GuardInputs> applied() const { return m_applied; }

    // Whether the kernel holds our guard table now.
    static bool present();
    // Removes every table of ours in every family, whoever made it: the way back to a plain
    // network whatever state a daemon left behind.
    static QString resetAll();

private:
    std::optional<GuardInputs> m_applied;
};

} // namespace lumivane::tunneld
