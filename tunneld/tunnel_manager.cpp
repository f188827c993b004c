#include "tunnel_manager.h"

#include "system_tools.h"
#include "tunnel_config.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTunnel, "lumivane.tunneld.tunnel")

namespace lumivane::tunneld {

using namespace std::chrono_literals;

namespace {

// A flood of requests waits in line up to here; beyond it the daemon says it is busy.
constexpr quint64 kMaxWaitingOperations = 32;
// The first handshake usually follows bring-up within milliseconds; the poll looks closer for
// this long, then goes back to its pace (a node that never answers is not watched at 5 Hz).
constexpr qint64 kCloseLookSecs = 15;

qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Client-supplied text bound for the log: one line, bounded, no key material.
QString loggable(const QString &text, qsizetype limit)
{
    QString out = redactKeys(text.left(limit));
    for (QChar &c : out) {
        if (!c.isPrint())
            c = u'?';
    }
    return out;
}

// Root-only file, created afresh so nothing that stood at the path (a link) is written through.
QString writePrivateFile(const QString &filePath, const QByteArray &data)
{
    const QByteArray path = QFile::encodeName(filePath);
    unlink(path.constData());
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("cannot write %1: %2").arg(filePath, QString::fromLocal8Bit(strerror(errno)));
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool complete = written == data.size() && fchmod(fd, 0600) == 0;
    close(fd);
    if (!complete) {
        unlink(path.constData());
        return QStringLiteral("cannot write %1").arg(filePath);
    }
    return {};
}

} // namespace

// Holds the turn for one operation and hands it on when that operation ends, however it ends.
class TunnelManager::Turn
{
public:
    explicit Turn(TunnelManager *manager) : m_manager(manager) {}
    ~Turn() { release(); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    void release()
    {
        if (m_manager)
            m_manager->passTurn();
        m_manager = nullptr;
    }

private:
    QPointer<TunnelManager> m_manager;
};

TunnelManager::TunnelManager(ManagerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_interface(m_options.interfaceName)
{
    m_pollTimer.setInterval(m_options.pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { poll(); });
    loadOwnership();
}

TunnelManager::~TunnelManager() = default;

QString TunnelManager::prepareStateDirectory()
{
    const QByteArray path = QFile::encodeName(m_options.stateDirectory);
    QDir().mkpath(m_options.stateDirectory);
    struct stat info
    {};
    if (lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QStringLiteral("cannot create state directory %1").arg(m_options.stateDirectory);
    // Configurations hold the private key: nobody but us may list or read them.
    if (info.st_uid != geteuid() || chmod(path.constData(), 0700) != 0)
        return QStringLiteral("state directory %1 is not owned by the daemon's user").arg(m_options.stateDirectory);
    return {};
}

DaemonError TunnelManager::initialize(const QString &name)
{
    if (!isValidInterfaceName(name))
        return {ErrorCode::InvalidConfig,
                QStringLiteral("invalid interface name: it must be 1 to 15 of the characters a-z A-Z 0-9 _ = + . -")};
    if (name == m_interface)
        return {};
    // Renaming would orphan a live tunnel, so it waits until the current one is down.
    if (turnTaken() || ownTunnelUp())
        return {ErrorCode::Busy, QStringLiteral("tunnel %1 is running; stop it before using the name %2").arg(m_interface, name)};
    m_interface = name;
    m_seen = {};
    loadOwnership();
    poll();
    return {};
}

QStringList TunnelManager::missingTools() const
{
    QStringList needed = {QStringLiteral("wg-quick"), QStringLiteral("wg"), QStringLiteral("ip"), QStringLiteral("nft"),
                          QStringLiteral("resolvconf")};
    if (!kernelHasWireguard())
        needed.append(QStringLiteral("wireguard-go"));
    QStringList missing;
    for (const QString &name : needed) {
        if (findTool(name).isEmpty())
            missing.append(name);
    }
    return missing;
}

std::optional<qint64> TunnelManager::handshakeAge() const
{
    if (!m_seen.present || m_seen.latestHandshake <= 0)
        return std::nullopt;
    return std::max<qint64>(0, nowSecs() - m_seen.latestHandshake);
}

QString TunnelManager::configPath() const
{
    // wg-quick names the interface after the file.
    return QDir(m_options.stateDirectory).filePath(m_interface + QStringLiteral(".conf"));
}

QString TunnelManager::ownershipPath() const
{
    return QDir(m_options.stateDirectory).filePath(m_interface + QStringLiteral(".owned"));
}

QString TunnelManager::userspaceSocketPath() const
{
    return QDir(m_options.wireguardRunDirectory).filePath(m_interface + QStringLiteral(".sock"));
}

QString TunnelManager::runningConfig() const
{
    QFile file(configPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::optional<quint64> TunnelManager::takeTicket()
{
    if (m_nextTicket - m_serving >= kMaxWaitingOperations)
        return std::nullopt;
    return m_nextTicket++;
}

QCoro::Task<> TunnelManager::awaitTurn(quint64 ticket)
{
    QPointer<TunnelManager> self(this);
    while (self && m_serving != ticket)
        co_await qCoro(this, &TunnelManager::turnPassed);
}

void TunnelManager::passTurn()
{
    ++m_serving;
    emit turnPassed();
}

void TunnelManager::loadOwnership()
{
    m_owned.reset();
    m_ownershipVerified = false;
    QFile file(ownershipPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    m_owned = OwnedTunnel::fromJson(file.read(256 * 1024));
    if (!m_owned || m_owned->name != m_interface) {
        qCWarning(lcTunnel).noquote() << "ignoring unreadable record" << ownershipPath();
        m_owned.reset();
    }
}

QCoro::Task<> TunnelManager::verifyOwnership()
{
    if (!m_owned || m_ownershipVerified)
        co_return;
    const QString name = m_interface;
    const int index = m_owned->index;
    // Same index and kind: the very interface we brought up. Indices are not handed out again
    // while it exists, so an interface under the name with another index is someone else's.
    if (index != 0 && interfaceIndex(name) == index) {
        const QString kind = co_await linkKind(name, m_options.wireguardRunDirectory);
        if (!m_owned || m_owned->index != index || name != m_interface)
            co_return;
        if (kind != m_owned->kind)
            m_owned->index = 0;
    } else {
        m_owned->index = 0; // gone; what it left behind is still ours to clear
    }
    m_ownershipVerified = true;
    if (m_owned->index != 0)
        qCInfo(lcTunnel).noquote() << "found our tunnel" << name << "up; watching it";
}

void TunnelManager::recordOwnership(OwnedTunnel owned)
{
    m_owned = std::move(owned);
    m_ownershipVerified = true;
    // Kept beside the configuration so that a restarted daemon knows its tunnel again.
    if (const QString error = writePrivateFile(ownershipPath(), m_owned->toJson()); !error.isEmpty())
        qCWarning(lcTunnel).noquote() << error << "- a restarted daemon will not know this tunnel as its own";
}

void TunnelManager::forgetOwnership()
{
    m_owned.reset();
    m_ownershipVerified = false;
    QFile::remove(ownershipPath());
    QFile::remove(configPath());
}

bool TunnelManager::ownTunnelUp() const
{
    return m_owned && m_owned->index != 0 && interfaceIndex(m_interface) == m_owned->index;
}

QCoro::Task<DaemonError> TunnelManager::start(QString serverAddress, QString configText, QString providerId)
{
    // What needs no look at the system is answered at once, ahead of the line.
    if (const QStringList missing = missingTools(); !missing.isEmpty())
        co_return DaemonError{
            ErrorCode::ToolsMissing,
            QStringLiteral("missing tunnel tools: %1 (install wireguard-tools, wireguard-go, nftables, openresolv, iproute2)")
                .arg(missing.join(QStringLiteral(", ")))};
    const ConfigParseResult parsed = parseTunnelConfig(configText);
    if (!parsed.config)
        co_return DaemonError{ErrorCode::InvalidConfig, QStringLiteral("invalid configuration: ") + parsed.error};
    const std::optional<quint64> ticket = takeTicket();
    if (!ticket)
        co_return DaemonError{ErrorCode::Busy, QStringLiteral("too many tunnel operations are waiting; try again")};
    co_await awaitTurn(*ticket);
    Turn turn(this);

    const QString name = m_interface;
    if (const QString error = prepareStateDirectory(); !error.isEmpty())
        co_return DaemonError{ErrorCode::Internal, error};
    co_await verifyOwnership();
    const QString config = parsed.config->render();
    const bool replacing = ownTunnelUp();
    if (replacing && runningConfig() == config)
        co_return DaemonError{ErrorCode::AlreadyRunning, QStringLiteral("tunnel %1 is already running").arg(name)};
    if (!replacing && interfacePresent(name))
        co_return DaemonError{ErrorCode::Refused,
                              QStringLiteral("interface %1 exists and was not brought up by the tunnel service; "
                                             "remove it or initialise another name")
                                  .arg(name)};

    qCInfo(lcTunnel).noquote() << (replacing ? "replacing" : "starting") << name << "for server" << loggable(serverAddress, 253)
                               << "provider" << loggable(providerId, 100);
    m_operation = Operation::Starting;
    publish();
    DaemonError error;
    if (replacing) {
        error = co_await bringDown();
    } else {
        co_await clearLeftovers();
    }
    if (!error.failed())
        error = co_await bringUp(config);

    m_operation = Operation::Idle;
    m_seen = {ownTunnelUp(), 0};
    m_upSince = nowSecs();
    if (error.failed()) {
        qCWarning(lcTunnel).noquote() << error.text;
    } else {
        qCInfo(lcTunnel).noquote() << "tunnel" << name << "is up";
    }
    publish();
    turn.release();
    poll(); // the handshake may already be there
    co_return error;
}

QCoro::Task<DaemonError> TunnelManager::stop()
{
    const std::optional<quint64> ticket = takeTicket();
    if (!ticket)
        co_return DaemonError{ErrorCode::Busy, QStringLiteral("too many tunnel operations are waiting; try again")};
    co_await awaitTurn(*ticket);
    Turn turn(this);

    const QString name = m_interface;
    co_await verifyOwnership();
    if (!ownTunnelUp()) {
        // A tunnel whose wireguard-go died leaves its rules and DNS entry behind.
        co_await clearLeftovers();
        co_return DaemonError{ErrorCode::NotRunning, QStringLiteral("tunnel %1 is not running").arg(name)};
    }

    qCInfo(lcTunnel).noquote() << "stopping" << name;
    m_operation = Operation::Stopping;
    publish();
    const DaemonError error = co_await bringDown();
    m_operation = Operation::Idle;
    m_seen = {ownTunnelUp(), 0};
    publish();
    if (!error.failed())
        qCInfo(lcTunnel).noquote() << "tunnel" << name << "is down";
    co_return error;
}

QCoro::Task<DaemonError> TunnelManager::bringUp(QString config)
{
    const QString name = m_interface;
    const NetworkEntries before = co_await readNetworkEntries(name);
    if (const QString error = writePrivateFile(configPath(), config.toUtf8()); !error.isEmpty())
        co_return DaemonError{ErrorCode::Internal, error};
    const QString wgQuick = QStringLiteral("wg-quick");
    const QStringList arguments{QStringLiteral("up"), configPath()};
    const ProcessResult up = co_await runTool(wgQuick, arguments, 30s);
    const NetworkEntries after = co_await readNetworkEntries(name);
    const NetworkEntries added = addedEntries(before, after);
    // Nothing had the name before (checked, or we took ours down), so whatever has it now is the
    // interface this bring-up made.
    const int index = interfaceIndex(name);
    QString kind;
    if (index != 0)
        kind = co_await linkKind(name, m_options.wireguardRunDirectory);
    if (up.ok() && index != 0 && isWireguardKind(kind)) {
        recordOwnership(OwnedTunnel{name, index, kind, added});
        co_return DaemonError();
    }

    const QString failure = up.ok() ? QStringLiteral("%1 did not come up as a WireGuard interface").arg(name) : up.failureText();
    // wg-quick undoes its steps when it fails, but not when it was killed.
    if (index != 0)
        co_await deleteLink(index);
    co_await removeEntries(added, name, true);
    QFile::remove(configPath());
    co_return DaemonError{ErrorCode::Internal, QStringLiteral("wg-quick could not bring up %1: %2").arg(name, failure)};
}

QCoro::Task<DaemonError> TunnelManager::bringDown()
{
    // What wg-quick down would do, limited to what our bring-up added: wg-quick itself deletes
    // every "suppress_prefixlength 0" rule, another tunnel's included.
    const OwnedTunnel owned = *m_owned;
    co_await removeEntries(owned.entries, owned.name, true);
    const QString failure = co_await deleteLink(owned.index);
    if (ownTunnelUp())
        co_return DaemonError{ErrorCode::Internal, QStringLiteral("could not stop tunnel %1: %2").arg(owned.name, failure)};
    forgetOwnership();
    co_return DaemonError();
}

QCoro::Task<> TunnelManager::clearLeftovers()
{
    if (!m_owned || ownTunnelUp())
        co_return;
    const OwnedTunnel owned = *m_owned;
    // With an interface of that name up again, its DNS entry and control socket are someone else's.
    const bool nameTaken = interfacePresent(owned.name);
    co_await removeEntries(owned.entries, owned.name, !nameTaken);
    // A killed wireguard-go leaves its control socket; the next one must be able to bind.
    if (owned.kind == QLatin1String(kUserspaceWireguard) && !nameTaken)
        QFile::remove(userspaceSocketPath());
    forgetOwnership();
}

QCoro::Task<QString> TunnelManager::deleteLink(int index)
{
    const QString name = m_interface;
    if (interfaceIndex(name) != index)
        co_return QString();
    const QString ip = QStringLiteral("ip");
    const QStringList arguments{QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("dev"), name};
    const ProcessResult result = co_await runTool(ip, arguments, 10s);
    if (!result.ok()) {
        qCWarning(lcTunnel).noquote() << "ip link delete" << name << "failed:" << result.failureText();
        co_return result.failureText();
    }
    // wireguard-go ends when its device goes; its socket goes with it, soon after.
    const QDeadlineTimer deadline(3s);
    while (QFileInfo::exists(userspaceSocketPath()) && !interfacePresent(name) && !deadline.hasExpired()) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(50ms);
        co_await timer;
    }
    co_return QString();
}

QCoro::Task<qint64> TunnelManager::readLatestHandshake()
{
    qint64 latest = 0;
    const QString socketPath = userspaceSocketPath();
    if (QFileInfo(socketPath).exists()) {
        // wireguard-go answers the cross-platform control protocol directly: no process needed.
        QLocalSocket socket;
        // A Unix socket usually connects at once, before an awaiter could see the signal.
        socket.connectToServer(socketPath);
        if (socket.state() == QLocalSocket::ConnectingState)
            co_await qCoro(socket).waitForConnected(500ms);
        if (socket.state() == QLocalSocket::ConnectedState) {
            socket.write("get=1\n\n");
            socket.flush();
            QByteArray reply;
            while (!reply.contains("\n\n")) {
                if (socket.bytesAvailable() == 0 && !co_await qCoro(&socket, &QLocalSocket::readyRead, 500ms))
                    break;
                reply += socket.readAll();
            }
            for (const QByteArray &line : reply.split('\n')) {
                if (line.startsWith("last_handshake_time_sec="))
                    latest = std::max(latest, line.mid(24).toLongLong());
            }
            co_return latest;
        }
    }
    const QString wg = QStringLiteral("wg");
    const QStringList arguments{QStringLiteral("show"), m_interface, QStringLiteral("latest-handshakes")};
    const ProcessResult shown = co_await runTool(wg, arguments, 5s);
    for (const QByteArray &line : shown.out.split('\n')) {
        const QList<QByteArray> parts = line.split('\t');
        if (parts.size() == 2)
            latest = std::max(latest, parts[1].trimmed().toLongLong());
    }
    co_return latest;
}

QCoro::Task<> TunnelManager::startPolling()
{
    co_await poll();
    m_pollTimer.start();
}

QCoro::Task<> TunnelManager::poll()
{
    // An operation holding the turn owns the state until it ends.
    if (m_polling || turnTaken()) {
        publish();
        co_return;
    }
    m_polling = true;
    const QString name = m_interface;
    co_await verifyOwnership();
    InterfaceObservation seen;
    seen.present = ownTunnelUp();
    if (seen.present)
        seen.latestHandshake = co_await readLatestHandshake();
    m_polling = false;
    qCDebug(lcTunnel) << "poll" << name << "present" << seen.present << "latest handshake" << seen.latestHandshake;
    if (turnTaken() || name != m_interface)
        co_return;
    if (seen.present && !m_seen.present) {
        m_upSince = nowSecs();
    } else if (!seen.present && m_seen.present) {
        qCInfo(lcTunnel).noquote() << "tunnel" << name << "went away";
    }
    m_seen = seen;
    publish();
}

void TunnelManager::publish()
{
    const TunnelStage stage = evaluateStage(m_operation, m_seen);
    const bool closeLook = stage == TunnelStage::Connecting && nowSecs() - m_upSince < kCloseLookSecs;
    const auto interval = closeLook ? std::min(m_options.pollInterval, std::chrono::milliseconds(200)) : m_options.pollInterval;
    if (m_pollTimer.intervalAsDuration() != interval)
        m_pollTimer.setInterval(interval);
    if (stage == m_stage)
        return;
    m_stage = stage;
    qCInfo(lcTunnel).noquote() << "stage" << stageName(stage);
    emit stageChanged(stage);
}

} // namespace lumivane::tunneld
