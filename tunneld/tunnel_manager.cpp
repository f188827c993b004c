#include "tunnel_manager.h"

#include "system_tools.h"
#include "tunnel_config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSet>
#include <QStandardPaths>

#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorosignal.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTunnel, "lumivane.tunneld.tunnel")

namespace lumivane::tunneld {

using namespace std::chrono_literals;

namespace {

qint64 nowSecs() {
    return QDateTime::currentSecsSinceEpoch();
}

// Client-supplied text bound for the log: one line, bounded, no key material.
QString loggable(const QString &text, qsizetype limit) {
    QString out = redactKeys(text.left(limit));
    for (QChar &c : out) {
        if (!c.isPrint()) c = u'?';
    }
    return out;
}

QString operationName(Operation operation) {
    return operation == Operation::Starting ? QStringLiteral("starting") : QStringLiteral("stopping");
}

}  // namespace

TunnelManager::TunnelManager(ManagerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_interface(m_options.interfaceName) {
    m_pollTimer.setInterval(m_options.pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { poll(); });
}

QString TunnelManager::prepareStateDirectory() {
    const QByteArray path = QFile::encodeName(m_options.stateDirectory);
    QDir().mkpath(m_options.stateDirectory);
    struct stat info {};
    if (lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QStringLiteral("cannot create state directory %1").arg(m_options.stateDirectory);
    // Configurations hold the private key: nobody but us may list or read them.
    if (info.st_uid != geteuid() || chmod(path.constData(), 0700) != 0)
        return QStringLiteral("state directory %1 is not owned by the daemon's user").arg(m_options.stateDirectory);
    return {};
}

DaemonError TunnelManager::initialize(const QString &name) {
    if (!isValidInterfaceName(name))
        return {ErrorCode::InvalidConfig, QStringLiteral("invalid interface name: it must be 1 to 15 of the characters a-z A-Z 0-9 _ = + . -")};
    if (name == m_interface) return {};
    // Renaming would orphan a live tunnel, so it waits until the current one is down.
    if (m_operation != Operation::Idle || m_seen.present)
        return {ErrorCode::Busy, QStringLiteral("tunnel %1 is running; stop it before using the name %2").arg(m_interface, name)};
    m_interface = name;
    m_seen = {};
    poll();
    return {};
}

QString TunnelManager::tool(const QString &name) const {
    return QStandardPaths::findExecutable(name, toolEnvironment().value(QStringLiteral("PATH")).split(u':'));
}

QStringList TunnelManager::missingTools() const {
    QStringList needed = {QStringLiteral("wg-quick"), QStringLiteral("wg"), QStringLiteral("ip"), QStringLiteral("nft"),
                          QStringLiteral("resolvconf")};
    if (!kernelHasWireguard()) needed.append(QStringLiteral("wireguard-go"));
    QStringList missing;
    for (const QString &name : needed) {
        if (tool(name).isEmpty()) missing.append(name);
    }
    return missing;
}

QString TunnelManager::configPath() const {
    // wg-quick names the interface after the file.
    return QDir(m_options.stateDirectory).filePath(m_interface + QStringLiteral(".conf"));
}

QString TunnelManager::writeConfigFile(const QString &text) {
    const QByteArray path = QFile::encodeName(configPath());
    unlink(path.constData());
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return QStringLiteral("cannot write %1: %2").arg(configPath(), QString::fromLocal8Bit(strerror(errno)));
    const QByteArray data = text.toUtf8();
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += n;
    }
    const bool complete = written == data.size() && fchmod(fd, 0600) == 0;
    close(fd);
    if (!complete) {
        unlink(path.constData());
        return QStringLiteral("cannot write %1").arg(configPath());
    }
    return {};
}

QCoro::Task<DaemonError> TunnelManager::start(QString serverAddress, QString configText, QString providerId) {
    const QString name = m_interface;
    if (m_operation == Operation::Starting) co_return DaemonError{ErrorCode::AlreadyRunning, QStringLiteral("tunnel %1 is already running (starting)").arg(name)};
    if (m_operation == Operation::Stopping) co_return DaemonError{ErrorCode::Busy, QStringLiteral("tunnel %1 is stopping; try again").arg(name)};
    if (interfacePresent(name)) co_return DaemonError{ErrorCode::AlreadyRunning, QStringLiteral("tunnel %1 is already running").arg(name)};
    if (const QStringList missing = missingTools(); !missing.isEmpty())
        co_return DaemonError{ErrorCode::ToolsMissing,
                              QStringLiteral("missing tunnel tools: %1 (install wireguard-tools, wireguard-go, nftables, openresolv, iproute2)")
                                  .arg(missing.join(QStringLiteral(", ")))};
    const ConfigParseResult parsed = parseTunnelConfig(configText);
    if (!parsed.config) co_return DaemonError{ErrorCode::InvalidConfig, QStringLiteral("invalid configuration: ") + parsed.error};
    if (const QString error = prepareStateDirectory(); !error.isEmpty()) co_return DaemonError{ErrorCode::Internal, error};

    qCInfo(lcTunnel).noquote() << "starting" << name << "for server" << loggable(serverAddress, 253) << "provider"
                               << loggable(providerId, 100);
    m_operation = Operation::Starting;
    publish();

    co_await cleanupLeftovers();
    qCDebug(lcTunnel) << "leftovers checked";
    QString error = writeConfigFile(parsed.config->render());
    if (error.isEmpty()) {
        const QStringList arguments{QStringLiteral("up"), configPath()};
        const ProcessResult up = co_await runProcess(tool(QStringLiteral("wg-quick")), arguments, toolEnvironment(), 30s);
        if (!up.ok()) {
            error = QStringLiteral("wg-quick could not bring up %1: %2").arg(name, up.failureText());
            // wg-quick removes what it added when it fails, but not when it was killed.
            if (interfacePresent(name)) co_await deleteInterface();
            co_await cleanupLeftovers();
            QFile::remove(configPath());
        }
    }
    m_operation = Operation::Idle;
    m_seen = {interfacePresent(name), 0};
    m_upSince = nowSecs();
    if (error.isEmpty()) {
        qCInfo(lcTunnel).noquote() << "tunnel" << name << "is up";
    } else {
        qCWarning(lcTunnel).noquote() << error;
    }
    publish();
    poll();  // the handshake may already be there
    if (error.isEmpty()) co_return DaemonError();
    co_return DaemonError{ErrorCode::Internal, error};
}

QCoro::Task<DaemonError> TunnelManager::stop() {
    const QString name = m_interface;
    if (m_operation != Operation::Idle)
        co_return DaemonError{ErrorCode::Busy, QStringLiteral("tunnel %1 is busy (%2); try again").arg(name, operationName(m_operation))};
    if (!interfacePresent(name)) {
        // A tunnel whose wireguard-go died leaves rules and DNS behind; clear them anyway.
        co_await cleanupLeftovers();
        QFile::remove(configPath());
        co_return DaemonError{ErrorCode::NotRunning, QStringLiteral("tunnel %1 is not running").arg(name)};
    }

    qCInfo(lcTunnel).noquote() << "stopping" << name;
    m_operation = Operation::Stopping;
    publish();

    QString failure;
    if (QFileInfo::exists(configPath())) {
        const QStringList arguments{QStringLiteral("down"), configPath()};
        const ProcessResult down = co_await runProcess(tool(QStringLiteral("wg-quick")), arguments, toolEnvironment(), 30s);
        if (!down.ok()) failure = down.failureText();
    } else {
        failure = QStringLiteral("no configuration on file (tunnel was adopted)");
    }
    if (!failure.isEmpty()) {
        qCWarning(lcTunnel).noquote() << "wg-quick down" << name << "failed:" << failure << "- removing the interface directly";
        if (interfacePresent(name)) co_await deleteInterface();
        co_await cleanupLeftovers();
    }
    QFile::remove(configPath());

    m_operation = Operation::Idle;
    m_seen = {interfacePresent(name), 0};
    publish();
    if (m_seen.present) co_return DaemonError{ErrorCode::Internal, QStringLiteral("could not stop tunnel %1: %2").arg(name, failure)};
    qCInfo(lcTunnel).noquote() << "tunnel" << name << "is down";
    co_return DaemonError();
}

QCoro::Task<> TunnelManager::deleteInterface() {
    const QStringList arguments{QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("dev"), m_interface};
    const ProcessResult result = co_await runProcess(tool(QStringLiteral("ip")), arguments, toolEnvironment(), 10s);
    if (!result.ok()) qCWarning(lcTunnel).noquote() << "ip link delete" << m_interface << "failed:" << result.failureText();
}

QCoro::Task<> TunnelManager::cleanupLeftovers() {
    const QString name = m_interface;
    if (interfacePresent(name)) co_return;  // only a dead tunnel's remains are ours to clear
    const QProcessEnvironment env = toolEnvironment();

    co_await removePolicyRules();

    if (const QString nft = tool(QStringLiteral("nft")); !nft.isEmpty()) {
        const QStringList listArguments{QStringLiteral("list"), QStringLiteral("tables")};
        const ProcessResult tables = co_await runProcess(nft, listArguments, env, 10s);
        const QString wanted = QStringLiteral("wg-quick-") + name;
        for (const QString &line : QString::fromUtf8(tables.out).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
            if (parts.size() != 3 || parts[0] != u"table" || parts[2] != wanted) continue;
            qCInfo(lcTunnel).noquote() << "removing leftover nft table" << parts[1] << parts[2];
            const QStringList deleteArguments{QStringLiteral("delete"), QStringLiteral("table"), parts[1], parts[2]};
            co_await runProcess(nft, deleteArguments, env, 10s);
        }
    }

    if (const QString resolvconf = tool(QStringLiteral("resolvconf")); !resolvconf.isEmpty()) {
        const QStringList listArguments{QStringLiteral("-l"), name};
        const ProcessResult listed = co_await runProcess(resolvconf, listArguments, env, 10s);
        if (listed.ok() && !listed.out.trimmed().isEmpty()) {
            qCInfo(lcTunnel).noquote() << "removing leftover DNS entry of" << name;
            const QStringList deleteArguments{QStringLiteral("-d"), name, QStringLiteral("-f")};
            co_await runProcess(resolvconf, deleteArguments, env, 10s);
        }
    }

    // A killed wireguard-go leaves its control socket; the next one must be able to bind.
    const QString socket = QDir(m_options.wireguardRunDirectory).filePath(name + QStringLiteral(".sock"));
    if (QFileInfo(socket).exists() && !interfacePresent(name)) QFile::remove(socket);
}

QCoro::Task<> TunnelManager::removePolicyRules() {
    const QString ip = tool(QStringLiteral("ip"));
    const QString wg = tool(QStringLiteral("wg"));
    if (ip.isEmpty()) co_return;
    const QProcessEnvironment env = toolEnvironment();

    // Marks still owned by live WireGuard interfaces keep their rules.
    QSet<quint32> liveMarks;
    if (!wg.isEmpty()) {
        const QStringList arguments{QStringLiteral("show"), QStringLiteral("all"), QStringLiteral("fwmark")};
        const ProcessResult marks = co_await runProcess(wg, arguments, env, 10s);
        for (const QString &line : QString::fromUtf8(marks.out).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(u'\t');
            bool ok = false;
            const quint32 mark = parts.size() == 2 ? parts[1].toUInt(&ok, 0) : 0;
            if (ok && mark != 0) liveMarks.insert(mark);
        }
    }

    const QStringList families{QStringLiteral("-4"), QStringLiteral("-6")};
    for (const QString &family : families) {
        const QStringList showArguments{QStringLiteral("-j"), family, QStringLiteral("rule"), QStringLiteral("show")};
        const ProcessResult rules = co_await runProcess(ip, showArguments, env, 10s);
        const auto parsed = nlohmann::json::parse(rules.out.constBegin(), rules.out.constEnd(), nullptr, false);
        if (!parsed.is_array()) continue;
        QList<qint64> stale;
        QList<qint64> suppress;
        for (const auto &rule : parsed) {
            if (!rule.is_object() || !rule.contains("priority") || !rule["priority"].is_number_integer()) continue;
            const qint64 priority = rule["priority"].get<qint64>();
            const std::string table = rule.value("table", std::string());
            // wg-quick's pair for a default route: "not fwmark T lookup T" and "lookup main suppress_prefixlength 0".
            if (rule.contains("not") && rule.contains("fwmark") && rule["fwmark"].is_string()) {
                bool ok = false;
                const quint32 mark = QString::fromStdString(rule["fwmark"].get<std::string>()).toUInt(&ok, 0);
                if (ok && QString::number(mark).toStdString() == table && !liveMarks.contains(mark)) stale.append(priority);
            } else if (table == "main" && rule.contains("suppress_prefixlen") && rule["suppress_prefixlen"] == 0) {
                suppress.append(priority);
            }
        }
        if (stale.isEmpty()) continue;
        if (liveMarks.isEmpty()) stale.append(suppress);
        for (qint64 priority : stale) {
            qCInfo(lcTunnel).noquote() << "removing leftover policy rule" << family << "priority" << priority;
            const QStringList deleteArguments{family, QStringLiteral("rule"), QStringLiteral("delete"), QStringLiteral("priority"),
                                              QString::number(priority)};
            co_await runProcess(ip, deleteArguments, env, 10s);
        }
    }
}

QCoro::Task<qint64> TunnelManager::readLatestHandshake() {
    qint64 latest = 0;
    const QString socketPath = QDir(m_options.wireguardRunDirectory).filePath(m_interface + QStringLiteral(".sock"));
    if (QFileInfo(socketPath).exists()) {
        // wireguard-go answers the cross-platform control protocol directly: no process needed.
        QLocalSocket socket;
        // A Unix socket usually connects at once, before an awaiter could see the signal.
        socket.connectToServer(socketPath);
        if (socket.state() == QLocalSocket::ConnectingState) co_await qCoro(socket).waitForConnected(500ms);
        if (socket.state() == QLocalSocket::ConnectedState) {
            socket.write("get=1\n\n");
            socket.flush();
            QByteArray reply;
            while (!reply.contains("\n\n")) {
                if (socket.bytesAvailable() == 0 && !co_await qCoro(&socket, &QLocalSocket::readyRead, 500ms)) break;
                reply += socket.readAll();
            }
            for (const QByteArray &line : reply.split('\n')) {
                if (line.startsWith("last_handshake_time_sec=")) latest = std::max(latest, line.mid(24).toLongLong());
            }
            co_return latest;
        }
    }
    const QStringList arguments{QStringLiteral("show"), m_interface, QStringLiteral("latest-handshakes")};
    const ProcessResult shown = co_await runProcess(tool(QStringLiteral("wg")), arguments, toolEnvironment(), 5s);
    for (const QByteArray &line : shown.out.split('\n')) {
        const QList<QByteArray> parts = line.split('\t');
        if (parts.size() == 2) latest = std::max(latest, parts[1].trimmed().toLongLong());
    }
    co_return latest;
}

QCoro::Task<> TunnelManager::startPolling() {
    co_await poll();
    m_pollTimer.start();
}

QCoro::Task<> TunnelManager::poll() {
    if (m_polling || m_operation != Operation::Idle) {
        publish();
        co_return;
    }
    m_polling = true;
    const QString name = m_interface;
    InterfaceObservation seen;
    seen.present = interfacePresent(name);
    if (seen.present) seen.latestHandshake = co_await readLatestHandshake();
    m_polling = false;
    qCDebug(lcTunnel) << "poll" << name << "present" << seen.present << "latest handshake" << seen.latestHandshake;
    // A start or stop that began meanwhile owns the state now.
    if (m_operation != Operation::Idle || name != m_interface) co_return;
    if (seen.present && !m_seen.present) {
        m_upSince = nowSecs();
        qCInfo(lcTunnel).noquote() << "found tunnel" << name << "up; watching it";
    } else if (!seen.present && m_seen.present) {
        qCInfo(lcTunnel).noquote() << "tunnel" << name << "went away";
    }
    m_seen = seen;
    publish();
}

void TunnelManager::publish() {
    const TunnelStage stage = evaluateStage(m_operation, m_seen, nowSecs(), m_upSince, m_options.policy);
    // The first handshake usually follows bring-up within milliseconds; look closer until it does.
    const auto interval = stage == TunnelStage::Connecting ? std::min(m_options.pollInterval, std::chrono::milliseconds(200))
                                                           : m_options.pollInterval;
    if (m_pollTimer.intervalAsDuration() != interval) m_pollTimer.setInterval(interval);
    if (stage == m_stage) return;
    m_stage = stage;
    qCInfo(lcTunnel).noquote() << "stage" << stageName(stage);
    emit stageChanged(stage);
}

}  // namespace lumivane::tunneld
