#pragma once

// split/: applications outside the tunnel. It owns the cgroup that excluded processes are moved
// into (one folder per user under it), follows the user's systemd scopes of chosen desktop
// applications, and keeps the table and the policy rule that send their traffic around the
// tunnel (split_rules.h). It may call system/ (nftables, policy rules); the tunnel manager calls
// it as one step of a bring-up and of its undo, and the guard lets its mark through. What it
// made is written into the tunnel's ownership record, so a daemon killed at any point takes it
// down again after a restart.

#include "service/daemon_error.h"
#include "split/split_rules.h"
#include "system/policy_rules.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace lumivane::tunneld {

struct SplitOptions
{
    QString cgroupMount;    // the cgroup v2 mount; empty: found in the mount table
    QString excludedCgroup; // empty: lumivane-excluded at the mount's top
    QString userRoot;       // where user.slice lies; empty: the mount
    std::chrono::milliseconds scanInterval{250};
};

// What the exclusions made, as the tunnel's ownership record carries it.
struct SplitRecord
{
    QString interfaceName;
    quint32 mark = 0;
    QString cgroup;          // the excluded cgroup
    bool madeCgroup = false; // by us: removed at the end
    QStringList userCgroups; // one per user, made by us
    qint64 tableHandle = 0;
    QList<OurRule> rules;
    QList<QHostAddress> tunnelDns, networkDns;
    QHash<uid_t, QStringList> apps;   // desktop IDs followed, per user
    QHash<qint64, QString> origins;   // where each moved process came from

    QByteArray toJson() const;
    static std::optional<SplitRecord> fromJson(const QByteArray &json);
};

class SplitTunnel
{
public:
    explicit SplitTunnel(SplitOptions options = {});

    // Whether this machine can exclude applications; when not, why (one line for the log).
    bool available() const { return m_unavailable.isEmpty(); }
    QString unavailableReason() const { return m_unavailable; }

    // The record is written (through `record`, which stores recordJson()) before each thing is made.
    using Recorder = std::function<QString()>;
    void setRecorder(Recorder record) { m_record = std::move(record); }

    // The bring-up's step: cgroup, table, rule. Empty, or why it failed (what was made is in the
    // record for takeDown).
    QString bringUp(const QString &interfaceName, quint32 tunnelMark, const QList<QHostAddress> &tunnelDns);
    // Undoes what the record says (this daemon's, or one read after a restart): processes back to
    // where they came from, folders, table and rule removed. Empty, or what failed. With
    // `keepMembers` (a tunnel replaced by another: a rebuild, a change of location) the cgroups and
    // their processes stay for the next bring-up, which takes them over.
    QString takeDown(const QByteArray &recorded, bool keepMembers = false);
    // A tunnel found up after a restart: its exclusions carry on as recorded.
    void adopt(const QByteArray &recorded);
    bool active() const { return m_active.has_value(); }
    // Empty while nothing is made.
    QByteArray recordJson() const;

    // The tunnel puts its rules of a family back (another program removed one): ours for the mark
    // goes first and comes back after them, so that it is ahead of them again, as at the bring-up.
    void withdrawRule(int family);
    void restoreRule(int family);

    // Requests of a user (root included), for their own processes only.
    DaemonError excludeProcess(uid_t requester, qint64 pid);
    // The desktop IDs whose scopes are followed for this user; kept for the next connect too.
    DaemonError setApps(uid_t requester, const QStringList &desktopIds);
    QStringList apps(uid_t uid) const { return m_apps.value(uid); }
    // Scopes and processes of this user outside the tunnel now.
    int coveredScopes(uid_t uid) const;
    int excludedProcesses(uid_t uid) const;

    // At most this many desktop IDs per user, each of this length.
    static constexpr int kMaxApps = 256;
    static constexpr int kMaxIdLength = 255;

private:
    QString save();
    QString userCgroup(uid_t uid) const;
    QString ensureUserCgroup(uid_t uid);
    // The table's members from now on, and the scopes looked at every scanInterval.
    void follow();
    void scan();
    void applyMembers();
    void keepRuleFirst();
    QString emptyCgroup(const QString &directory, const SplitRecord &record);

    SplitOptions m_options;
    QString m_mount;
    QString m_unavailable;
    Recorder m_record;
    std::optional<SplitRecord> m_active;
    QHash<uid_t, QStringList> m_apps;
    QHash<uid_t, QStringList> m_scopes; // matched scope folders, per user
    QList<ExcludedCgroup> m_applied;
    QTimer m_scanTimer;
    int m_scans = 0;
};

} // namespace lumivane::tunneld
