#include "host/linux/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace lumivane::host {
namespace {

constexpr qint64 kMaxHandOverBytes = 64 * 1024; // a command line, not a file
const QByteArray kTaken = QByteArrayLiteral("taken\n");

} // namespace

SingleInstance::SingleInstance(QString folder, QString key, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_key(std::move(key))
{
    // Only this user may hand over arguments.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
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

void SingleInstance::read(QLocalSocket *socket)
{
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
    QStringList arguments;
    for (const auto &value : document.array())
        arguments << value.toString();
    socket->write(kTaken);
    socket->disconnectFromServer();
    emit activated(arguments);
}

} // namespace lumivane::host
