#include "host/linux/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace lumivane::host {
namespace {

constexpr qint64 kMaxHandOverBytes = 64 * 1024; // a command line, not a file
const QByteArray kTaken = QByteArrayLiteral("taken\n");

} // namespace

SingleInstance::SingleInstance(QString folder, QString key, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_key(std::move(key))
{
    // Only this user may hand over arguments or send commands: the socket file is the user's alone,
    // and each peer's credentials are checked too (root passes any file's permissions).
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection())
            accept(socket);
    });
}

SingleInstance::~SingleInstance()
{
    m_server.close();
}

QString SingleInstance::defaultFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

QString SingleInstance::defaultKey()
{
    const QString stores = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return QString::fromLatin1(QCryptographicHash::hash(stores.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString SingleInstance::lockPath() const
{
    return QDir(m_folder).filePath(QStringLiteral("lumivane-%1.lock").arg(m_key));
}

QString SingleInstance::socketPath() const
{
    return QDir(m_folder).filePath(QStringLiteral("lumivane-%1.sock").arg(m_key));
}

bool SingleInstance::claim()
{
    QDir().mkpath(m_folder);
    auto lock = std::make_unique<QLockFile>(lockPath());
    lock->setStaleLockTime(0); // a live holder stays the holder however long it runs
    if (!lock->tryLock(0))
        return false;
    m_lock = std::move(lock);
    return true;
}

bool SingleInstance::isHeldByAnother() const
{
    if (m_lock)
        return false;
    // Read only: taking the lock to look would race a client that is writing it right now.
    if (!QFileInfo::exists(lockPath()))
        return false;
    const QLockFile lock(lockPath());
    qint64 pid = 0;
    QString host, application;
    if (!lock.getLockInfo(&pid, &host, &application))
        return true; // being written by a client that is starting
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool SingleInstance::handOver(const QStringList &arguments, QString *error)
{
    const QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n';
    const QDeadlineTimer deadline(kHandOverTimeLimit);
    QString reason;
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(1000)) {
            socket.write(message);
            socket.waitForBytesWritten(1000);
            QByteArray answer;
            while (!answer.contains('\n') && socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1))))
                answer += socket.readAll();
            if (answer == kTaken)
                return true;
            reason = QStringLiteral("it did not take the arguments");
        } else {
            reason = socket.errorString();
        }
        // The first may still be on its way to listening.
        QThread::msleep(100);
    }
    if (error)
        *error = QStringLiteral("Lumivane is running already, but cannot be reached at %1: %2").arg(socketPath(), reason);
    return false;
}

bool SingleInstance::listen(QString *error)
{
    // Holding the lock, any socket file there is a dead client's.
    QLocalServer::removeServer(socketPath());
    if (m_server.listen(socketPath()))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

void SingleInstance::accept(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (!known || peer.uid != geteuid()) {
        std::fprintf(stderr, "lumivane: refused a connection from user %d on %s: only this user may use it\n",
                     known ? int(peer.uid) : -1, qPrintable(socketPath()));
        // Answered once the caller has sent its request, so that the answer is not lost to a write
        // into a socket we already closed; nothing of the request is looked at.
        const auto refuse = [socket] {
            socket->readAll();
            socket->write(QJsonDocument(QJsonObject{{QStringLiteral("exitCode"), 1},
                                                    {QStringLiteral("final"), true},
                                                    {QStringLiteral("error"),
                                                     QStringLiteral("this Lumivane client belongs to another user; run "
                                                                    "lumivane as the user who started it")}})
                              .toJson(QJsonDocument::Compact) +
                          '\n');
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, socket, refuse, Qt::SingleShotConnection);
        QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
        return;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
}

void SingleInstance::read(QLocalSocket *socket)
{
    if (socket->property("command").toBool())
        return; // a command's socket carries nothing more from its sender

    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    if (buffer.size() > kMaxHandOverBytes) {
        socket->abort();
        return;
    }
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(buffer.left(end));
    if (document.isObject()) {
        socket->setProperty("command", true);
        socket->setProperty("buffer", QVariant());
        emit controlRequested(socket, document.object());
        return;
    }
    QStringList arguments;
    for (const auto &value : document.array())
        arguments << value.toString();
    socket->write(kTaken);
    socket->disconnectFromServer();
    emit activated(arguments);
}

} // namespace lumivane::host
