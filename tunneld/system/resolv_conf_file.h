#pragma once

#include <QByteArray>
#include <QString>

// /etc/resolv.conf replaced by the tunnel's own while it is up, and put back exactly as it was:
// a file's bytes and mode, a link and its target, or no file at all. What was there is kept in a
// folder of ours that outlives the daemon (and a reboot), with the digest of what we wrote, so a
// daemon killed at any moment, or a machine that lost power, puts it back on its next start; and
// a file someone else wrote since is theirs and stays.
namespace lumivane::tunneld {

class ResolvConfFile
{
public:
    ResolvConfFile(QString path, QString keptDirectory);

    QString path() const { return m_path; }
    QString keptPath() const;

    // Writes `content` in place of the file. The first time, keeps what is there; when someone
    // else rewrote the file since (a DHCP client, NetworkManager), keeps theirs instead, so the
    // stop puts back the newest. Empty, or why it could not.
    QString apply(const QByteArray &content);
    // The file is what apply() last wrote.
    bool isOurs() const;
    // Puts back what was kept, while the file is still ours; forgets the kept copy either way.
    // Empty, or why it could not (the copy then stays for the next try).
    QString restore();
    bool hasKept() const;

private:
    QString m_path;
    QString m_keptDirectory;
};

} // namespace lumivane::tunneld
