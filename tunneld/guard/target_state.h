#pragma once

#include "guard/guard_rules.h"

#include <QString>

namespace lumivane::tunneld {

// What the user last asked for: a tunnel (from a start until their stop) or none, with what the
// guard needs to block traffic again without the tunnel's configuration. It outlives the daemon,
// so a daemon that starts after a crash knows whether to keep blocking.
struct Target
{
    bool connected = false;
    GuardInputs guard;

    bool operator==(const Target &) const = default;
};

// The target in one root-only file (0600) in the daemon's state folder, replaced atomically.
class TargetState
{
public:
    static constexpr const char *kFileName = "target.json";

    explicit TargetState(QString directory);

    QString path() const { return m_path; }

    enum class Status {
        Absent, // no file: nothing was asked for since the folder was made
        Read,
        Damaged, // there is a file but it cannot be trusted; error says why
    };
    struct ReadResult
    {
        Status status = Status::Absent;
        Target target;
        QString error;
    };
    ReadResult read() const;

    // Returns an error text, or an empty string once the new file is in place.
    QString write(const Target &target) const;
    // Returns an error text, or an empty string once there is no file (also when there was none).
    QString remove() const;

private:
    QString m_path;
};

} // namespace lumivane::tunneld
