#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace lumivane::host {

// One client per set of stores, that is per user (a test's own home counts as another user). The
// first start holds a lock file and listens on a socket beside it; a later start hands its
// arguments over that socket and ends. The lock is the kernel's word on who is alive: a client
// that was killed leaves a lock whose process is gone, which the next start takes over.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // How long a later start keeps trying to reach a first one that is still starting up.
    static constexpr std::chrono::milliseconds kHandOverTimeLimit{10000};

    // Beside each other in `folder`, named after `key`.
    SingleInstance(QString folder, QString key, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The folder for the lock and the socket (the user's runtime folder) and a key for the
    // stores this client would open.
    static QString defaultFolder();
    static QString defaultKey();

    // True when this process is the first: it holds the lock from now on. Needs no event loop.
    bool claim();
    // Whether a live client holds the lock now (this process never keeps it).
    bool isHeldByAnother() const;
    // A later start: gives `arguments` to the first and waits until it has taken them. False,
    // with `error`, when it could not be reached in time.
    bool handOver(const QStringList &arguments, QString *error);
    // The first, once its event loop runs: listen for later starts. False, with `error`.
    bool listen(QString *error);

    QString lockPath() const;
    QString socketPath() const;

signals:
    // A later start handed over these arguments.
    void activated(const QStringList &arguments);
    // A command from the command line ("lumivane status"): `socket` stays open for the answers.
    void controlRequested(class QLocalSocket *socket, const QJsonObject &request);

private:
    void read(class QLocalSocket *socket);
    void accept(class QLocalSocket *socket);

    QString m_folder;
    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

} // namespace lumivane::host
