#include "tunnel_manager.h"

#include "policy_rules.h"
#include "system_tools.h"
#include "tunnel_dns.h"
#include "tunnel_firewall.h"
#include "tunnel_routes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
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
// Without an MTU in the configuration: the path's, less WireGuard's overhead (IPv6 outer header).
constexpr int kWireguardOverhead = 80;
constexpr int kDefaultPathMtu = 1500;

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

// Where a test may have the daemon die: "<step>" right after the step was recorded as pending,
// "<step>:done" right after it was taken. Kills are real (SIGKILL), so the record is exactly what
// a crash, an out-of-memory kill or a power cut at that moment leaves.
void killPoint(const QString &step, bool done = false)
{
    static const QString where = qEnvironmentVariable("LUMIVANE_TUNNELD_KILL_AT");
    if (where.isEmpty())
        return;
    if (where == (done ? step + QStringLiteral(":done") : step))
        raise(SIGKILL);
}

QByteArray keyBytes(const QString &base64)
{
    return QByteArray::fromBase64(base64.toLatin1());
}

// The families whose every address goes through the tunnel: they need policy routing, the rest
// plain routes.
struct RoutePlan
{
    QList<Prefix> mainRoutes;
    QList<int> fullFamilies;
};

RoutePlan planRoutes(const TunnelConfig &config, bool withIpv6)
{
    RoutePlan plan;
    QList<Prefix> all;
    for (const PeerConfig &peer : config.peers) {
        for (const QString &text : peer.allowedIps) {
            const std::optional<Prefix> prefix = parsePrefix(text);
            if (prefix && !all.contains(*prefix) && (withIpv6 || prefix->family() == AF_INET))
                all.append(*prefix);
        }
    }
    // Most specific first, as the routing table reads them anyway; keeps logs in a stable order.
    std::stable_sort(all.begin(), all.end(), [](const Prefix &a, const Prefix &b) { return a.length > b.length; });
    for (const Prefix &prefix : all) {
        if (prefix.isDefault()) {
            if (!plan.fullFamilies.contains(prefix.family()))
                plan.fullFamilies.append(prefix.family());
        } else {
            plan.mainRoutes.append(prefix);
        }
    }
    return plan;
}

QString familyName(int family)
{
    return family == AF_INET6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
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
    : QObject(parent), m_options(std::move(options)), m_interface(m_options.interfaceName), m_guard(m_options.stateDirectory),
      m_ladder(*this, m_options.recovery)
{
    m_clock.start();
    m_pollTimer.setInterval(m_options.pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { poll(); });
    connect(&m_network, &NetworkWatch::changed, this, &TunnelManager::onNetworkChanged);
    connect(&m_network, &NetworkWatch::changed, &m_ladder, &RecoveryLadder::networkChanged);
    connect(&m_resume, &ResumeWatch::resumed, this, [this] {
        qCInfo(lcTunnel).noquote() << "the machine woke up: checking tunnel" << m_interface;
        m_health.noteResume(monotonicNow());
        m_ladder.networkChanged();
        poll();
    });
    connect(&m_ladder, &RecoveryLadder::stepStarted, this, [this](RecoveryLadder::Step step, int attempt) {
        Q_UNUSED(attempt);
        // Each step is its own stage of truth for the log; the stage stays "connecting".
        qCDebug(lcTunnel).noquote() << "recovery step" << RecoveryLadder::code(step);
    });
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
    // The records say what is ours to take down: nobody but us may change them.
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
    QStringList missing;
    if (!kernelHasWireguard() && findTool(QStringLiteral("wireguard-go")).isEmpty())
        missing.append(QStringLiteral("wireguard-go"));
    if (findTool(QStringLiteral("resolvconf")).isEmpty())
        missing.append(QStringLiteral("resolvconf"));
    return missing;
}

std::optional<qint64> TunnelManager::handshakeAge() const
{
    if (!m_seen.present || m_seen.latestHandshake <= 0)
        return std::nullopt;
    return std::max<qint64>(0, nowSecs() - m_seen.latestHandshake);
}

QString TunnelManager::journalPath() const
{
    return QDir(m_options.stateDirectory).filePath(m_interface + QStringLiteral(".owned"));
}

LinkPaths TunnelManager::linkPaths() const
{
    return LinkPaths{m_options.wireguardRunDirectory};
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
    m_device.reset();
    m_ownershipVerified = false;
    const OwnershipJournal journal(journalPath());
    if (!journal.exists())
        return;
    m_owned = journal.read();
    if (!m_owned || m_owned->name != m_interface) {
        qCWarning(lcTunnel).noquote() << "ignoring unreadable record" << journalPath();
        m_owned.reset();
    }
}

QCoro::Task<> TunnelManager::verifyOwnership()
{
    if (!m_owned || m_ownershipVerified)
        co_return;
    m_ownershipVerified = true;
    if (m_owned->phase != OwnedTunnel::Phase::Up) {
        // A daemon died in the middle of a bring-up or teardown: undo what the record says it did.
        qCInfo(lcTunnel).noquote() << "undoing an interrupted" << (m_owned->phase == OwnedTunnel::Phase::Starting ? "start" : "stop")
                                   << "of" << m_interface << (m_owned->pending.isEmpty() ? QString() : QStringLiteral("at ") + m_owned->pending);
        const QString failure = co_await takeDown(*m_owned);
        if (!failure.isEmpty())
            qCWarning(lcTunnel).noquote() << failure;
        co_return;
    }
    // Same index and kind: the very interface we brought up. Indices are not handed out again
    // while it exists, so an interface under the name with another index is someone else's.
    const std::optional<LinkInfo> link = findLink(m_owned->index);
    if (link && link->name == m_interface && wireguardKind(*link, linkPaths()) == m_owned->kind) {
        attachDevice();
        qCInfo(lcTunnel).noquote() << "found our tunnel" << m_interface << "up; watching it";
    } else {
        m_owned->index = 0; // gone; what it left behind is still ours to clear
    }
}

QString TunnelManager::record(const OwnedTunnel &owned)
{
    m_owned = owned;
    m_ownershipVerified = true;
    return OwnershipJournal(journalPath()).write(owned);
}

bool TunnelManager::ownTunnelUp() const
{
    if (!m_owned || m_owned->index == 0 || m_owned->phase != OwnedTunnel::Phase::Up)
        return false;
    const std::optional<LinkInfo> link = findLink(m_owned->index);
    return link && link->name == m_interface;
}

void TunnelManager::attachDevice()
{
    if (!m_owned || m_owned->index == 0) {
        m_device.reset();
        return;
    }
    if (m_owned->kind == QLatin1String(kKernelWireguard))
        m_device = kernelDevice(m_owned->index);
    else
        m_device = userspaceDevice(linkPaths().socketFor(m_owned->name));
}

QCoro::Task<DaemonError> TunnelManager::start(QString serverAddress, QString configText, QString providerId, GuardSettings guard)
{
    // What needs no look at the system is answered at once, ahead of the line.
    const ConfigParseResult parsed = parseTunnelConfig(configText);
    if (!parsed.config)
        co_return DaemonError{ErrorCode::InvalidConfig, QStringLiteral("invalid configuration: ") + parsed.error};
    QStringList missing = missingTools();
    if (parsed.config->dns.isEmpty())
        missing.removeAll(QStringLiteral("resolvconf"));
    if (!missing.isEmpty())
        co_return DaemonError{ErrorCode::ToolsMissing,
                              QStringLiteral("missing tunnel tools: %1 (install wireguard-go and openresolv)")
                                  .arg(missing.join(QStringLiteral(", ")))};
    const std::optional<quint64> ticket = takeTicket();
    if (!ticket)
        co_return DaemonError{ErrorCode::Busy, QStringLiteral("too many tunnel operations are waiting; try again")};
    // A new start ends any recovery of the old tunnel; it replaces it.
    endRecovery();
    co_await awaitTurn(*ticket);
    Turn turn(this);
    stopWatching();

    const QString name = m_interface;
    if (const QString error = prepareStateDirectory(); !error.isEmpty())
        co_return DaemonError{ErrorCode::Internal, error};
    co_await verifyOwnership();
    const QByteArray digest = QCryptographicHash::hash(parsed.config->render().toUtf8(), QCryptographicHash::Sha256);
    const bool replacing = ownTunnelUp();
    if (replacing && m_owned->configDigest == digest) {
        // An app that restarted finds its tunnel up: the settings its start carries still count.
        if (m_guard.wantsConnected() && m_guard.settings() != guard) {
            if (const QString failure = m_guard.change(guard); !failure.isEmpty())
                qCWarning(lcTunnel).noquote() << "could not change the guard:" << failure;
        }
        co_return DaemonError{ErrorCode::AlreadyRunning, QStringLiteral("tunnel %1 is already running").arg(name)};
    }
    if (!replacing && findLink(name))
        co_return DaemonError{ErrorCode::Refused,
                              QStringLiteral("interface %1 exists and was not brought up by the tunnel service; "
                                             "remove it or initialise another name")
                                  .arg(name)};

    qCInfo(lcTunnel).noquote() << (replacing ? "replacing" : "starting") << name << "for server" << loggable(serverAddress, 253)
                               << "provider" << loggable(providerId, 100);
    m_operation = Operation::Starting;
    publish();
    DaemonError error;
    // Names are resolved while the old tunnel (if any) still carries DNS.
    const Prepared prepared = co_await prepare(*parsed.config);
    if (!prepared.error.isEmpty())
        error = {ErrorCode::Internal, QStringLiteral("could not bring up %1: %2").arg(name, prepared.error)};
    if (!error.failed() && replacing) {
        if (const QString failure = co_await takeDown(*m_owned); !failure.isEmpty())
            error = {ErrorCode::Internal, QStringLiteral("could not stop tunnel %1: %2").arg(name, failure)};
    } else if (!error.failed()) {
        co_await clearLeftovers();
    }
    // The mark and table are ours alone, chosen where nothing else on the system uses them.
    const quint32 mark = error.failed() ? 0 : chooseFreeMark();
    if (!error.failed() && mark == 0)
        error = {ErrorCode::Internal, QStringLiteral("could not bring up %1: every routing mark of ours (0x%2 and the %3 after it) is in use")
                                          .arg(name)
                                          .arg(kFirstMark, 0, 16)
                                          .arg(kMarkChoices - 1)};
    // Guarded from before the first step: nothing leaves around the tunnel while it comes up.
    if (!error.failed()) {
        if (const QString failure = m_guard.connecting(guardInputs(*parsed.config, prepared, mark, guard)); !failure.isEmpty())
            error = {ErrorCode::Internal, QStringLiteral("could not guard %1: %2").arg(name, failure)};
    }
    if (!error.failed())
        error = co_await bringUp(*parsed.config, digest, prepared, mark);
    if (!error.failed()) {
        m_config = *parsed.config;
        m_configDigest = digest;
        m_endpoints = prepared.endpoints;
        startWatching();
    }
    if (error.failed() && !ownTunnelUp()) {
        m_config.reset();
        // The app says the start failed; a user left with nothing up must not sit behind a block.
        if (const QString failure = m_guard.disconnected(); !failure.isEmpty())
            qCWarning(lcTunnel).noquote() << failure;
    }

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
    // At once, not at its turn: whatever recovery does next is for a tunnel the user gave up.
    endRecovery();
    co_await awaitTurn(*ticket);
    Turn turn(this);
    stopWatching();
    m_config.reset();

    const QString name = m_interface;
    // The wish to be connected ends first: a daemon killed during the teardown must not come back
    // blocking a user who asked to disconnect.
    if (const QString failure = m_guard.disconnected(); !failure.isEmpty())
        qCWarning(lcTunnel).noquote() << failure;
    co_await verifyOwnership();
    if (!ownTunnelUp()) {
        publish();
        // A tunnel whose wireguard-go died leaves its rules and DNS entry behind.
        co_await clearLeftovers();
        co_return DaemonError{ErrorCode::NotRunning, QStringLiteral("tunnel %1 is not running").arg(name)};
    }

    qCInfo(lcTunnel).noquote() << "stopping" << name;
    m_operation = Operation::Stopping;
    publish();
    const QString failure = co_await takeDown(*m_owned);
    m_operation = Operation::Idle;
    m_seen = {ownTunnelUp(), 0};
    publish();
    if (!failure.isEmpty())
        co_return DaemonError{ErrorCode::Internal, QStringLiteral("could not stop tunnel %1: %2").arg(name, failure)};
    qCInfo(lcTunnel).noquote() << "tunnel" << name << "is down";
    co_return DaemonError();
}

QCoro::Task<TunnelManager::Prepared> TunnelManager::prepare(TunnelConfig config)
{
    Prepared prepared;
    prepared.device.privateKey = keyBytes(config.privateKey);
    prepared.device.listenPort = config.listenPort;
    for (const PeerConfig &peer : std::as_const(config.peers)) {
        DevicePeer devicePeer;
        devicePeer.publicKey = keyBytes(peer.publicKey);
        if (!peer.presharedKey.isEmpty())
            devicePeer.presharedKey = keyBytes(peer.presharedKey);
        devicePeer.persistentKeepalive = peer.persistentKeepalive.value_or(0);
        for (const QString &allowed : peer.allowedIps) {
            if (const std::optional<Prefix> prefix = parsePrefix(allowed))
                devicePeer.allowedIps.append(*prefix);
        }
        if (!peer.endpoint.isEmpty()) {
            devicePeer.endpoint = co_await resolveEndpoint(peer.endpoint);
            if (devicePeer.endpoint.isNull()) {
                prepared.error = QStringLiteral("the endpoint %1 does not resolve").arg(loggable(peer.endpoint, 270));
                co_return prepared;
            }
            prepared.endpoints.append(devicePeer.endpoint);
            if (const std::optional<EndpointRoute> path = routeToEndpoint(devicePeer.endpoint.address, 0))
                prepared.pathMtu = std::max(prepared.pathMtu, linkMtu(path->outputInterface));
        }
        prepared.device.peers.append(devicePeer);
    }
    co_return prepared;
}

GuardInputs TunnelManager::guardInputs(const TunnelConfig &config, const Prepared &prepared, quint32 mark,
                                       GuardSettings settings) const
{
    GuardInputs inputs;
    inputs.interfaceName = m_interface;
    inputs.fwmark = mark;
    inputs.settings = settings;
    for (const Endpoint &endpoint : prepared.endpoints)
        inputs.endpoints.append({endpoint.address, endpoint.port});
    setRouteFacts(inputs, config);
    return inputs;
}

QCoro::Task<DaemonError> TunnelManager::setGuard(GuardSettings guard)
{
    const std::optional<quint64> ticket = takeTicket();
    if (!ticket)
        co_return DaemonError{ErrorCode::Busy, QStringLiteral("too many tunnel operations are waiting; try again")};
    co_await awaitTurn(*ticket);
    Turn turn(this);
    qCInfo(lcTunnel).noquote() << "guard settings: kill switch" << killSwitchName(guard.killSwitch) << "local network"
                               << (guard.allowLan ? "allowed" : "blocked");
    if (const QString failure = m_guard.change(guard); !failure.isEmpty())
        co_return DaemonError{ErrorCode::Internal, QStringLiteral("could not change the guard: ") + failure};
    co_return DaemonError();
}

QCoro::Task<DaemonError> TunnelManager::bringUp(TunnelConfig config, QByteArray digest, Prepared prepared, quint32 mark)
{
    const QString name = m_interface;
    OwnedTunnel owned;
    owned.name = name;
    owned.configDigest = digest;
    QString failedStep;
    QString failure;
    const auto step = [&](const QString &stepName) -> bool {
        owned.pending = stepName;
        if (const QString error = record(owned); !error.isEmpty()) {
            failedStep = stepName;
            failure = error;
            return false;
        }
        killPoint(stepName);
        return true;
    };
    const auto fail = [&](const QString &stepName, const QString &why) {
        failedStep = stepName;
        failure = why;
    };

    owned.mark = mark;
    const bool withIpv6 = ipv6Available();
    do {
        if (!step(QStringLiteral("link")))
            break;
        // The pid is written down the moment it is known: a daemon killed before the interface is
        // ready can still find and end the wireguard-go it started.
        auto rememberPid = [this, &owned](qint64 pid) {
            owned.pid = pid;
            record(owned);
        };
        const CreatedLink link = co_await createLink(name, linkPaths(), rememberPid);
        owned.pid = link.pid;
        owned.kind = link.kind;
        owned.index = link.index;
        if (!link.error.isEmpty()) {
            fail(QStringLiteral("link"), link.error);
            break;
        }
        // Written down at once: a kernel link has no process to be found by.
        if (const QString error = record(owned); !error.isEmpty()) {
            fail(QStringLiteral("link"), error);
            break;
        }
        killPoint(QStringLiteral("link"), true);

        if (!step(QStringLiteral("device")))
            break;
        DeviceSettings settings = prepared.device;
        settings.fwmark = owned.mark;
        const int pathMtu = prepared.pathMtu;
        attachDevice();
        m_owned = owned;
        if (const QString error = co_await m_device->configure(settings); !error.isEmpty()) {
            fail(QStringLiteral("device"), error);
            break;
        }
        killPoint(QStringLiteral("device"), true);

        if (!step(QStringLiteral("addresses")))
            break;
        for (const QString &text : std::as_const(config.addresses)) {
            const std::optional<Prefix> address = parsePrefix(text);
            if (!address || (!withIpv6 && address->family() == AF_INET6))
                continue;
            owned.addresses.append(*address);
            record(owned);
            if (const QString error = addAddress(owned.index, *address); !error.isEmpty()) {
                fail(QStringLiteral("addresses"), QStringLiteral("%1: %2").arg(address->text(), error));
                break;
            }
        }
        if (!failure.isEmpty())
            break;
        const int mtu = config.mtu.value_or((pathMtu > 0 ? pathMtu : kDefaultPathMtu) - kWireguardOverhead);
        if (const QString error = setLinkUp(owned.index, mtu); !error.isEmpty()) {
            fail(QStringLiteral("addresses"), QStringLiteral("cannot bring the link up: %1").arg(error));
            break;
        }
        killPoint(QStringLiteral("addresses"), true);

        if (!step(QStringLiteral("routes")))
            break;
        const RoutePlan plan = planRoutes(config, withIpv6);
        for (const Prefix &prefix : plan.mainRoutes) {
            if (hasRoute(owned.index, prefix, kMainTable))
                continue;
            owned.routes.append({prefix, kMainTable});
            record(owned);
            if (const QString error = addRoute(owned.index, prefix, kMainTable); !error.isEmpty()) {
                fail(QStringLiteral("routes"), QStringLiteral("%1: %2").arg(prefix.text(), error));
                break;
            }
        }
        if (!failure.isEmpty())
            break;
        for (const int family : plan.fullFamilies) {
            const Prefix everything{family == AF_INET6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0};
            owned.routes.append({everything, owned.mark});
            record(owned);
            if (const QString error = addRoute(owned.index, everything, owned.mark); !error.isEmpty()) {
                fail(QStringLiteral("routes"), QStringLiteral("%1 default route: %2").arg(familyName(family), error));
                break;
            }
        }
        if (!failure.isEmpty())
            break;
        killPoint(QStringLiteral("routes"), true);

        if (!plan.fullFamilies.isEmpty() && !step(QStringLiteral("rules")))
            break;
        for (const int family : plan.fullFamilies) {
            for (const RuleKind kind : {RuleKind::LookupTunnelTable, RuleKind::SuppressMainDefault}) {
                const OurRule rule{family, kind, owned.mark};
                owned.rules.append(rule);
                record(owned);
                if (const QString error = addRule(rule); !error.isEmpty()) {
                    fail(QStringLiteral("rules"), QStringLiteral("%1 policy rule: %2").arg(familyName(family), error));
                    break;
                }
            }
            if (!failure.isEmpty())
                break;
        }
        if (!failure.isEmpty())
            break;
        if (!plan.fullFamilies.isEmpty())
            killPoint(QStringLiteral("rules"), true);

        if (!plan.fullFamilies.isEmpty() && !step(QStringLiteral("firewall")))
            break;
        for (const int family : plan.fullFamilies) {
            owned.tables.append({nftFamily(family), 0});
            record(owned);
            QString error;
            const std::optional<qint64> handle = addTunnelTable(family, name, owned.addresses, owned.mark, &error);
            if (!handle) {
                fail(QStringLiteral("firewall"), QStringLiteral("%1 table: %2").arg(familyName(family), error));
                break;
            }
            owned.tables.last().handle = *handle;
            record(owned);
            // Answers to the tunnel's own packets carry its mark back: let the reverse-path check
            // see it. A machine-wide switch, left on afterwards (other tunnels rely on it too).
            if (family == AF_INET) {
                QFile validMark(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"));
                if (validMark.open(QIODevice::WriteOnly))
                    validMark.write("1\n");
            }
        }
        if (!failure.isEmpty())
            break;
        if (!plan.fullFamilies.isEmpty())
            killPoint(QStringLiteral("firewall"), true);

        if (!config.dns.isEmpty()) {
            if (!step(QStringLiteral("dns")))
                break;
            const QString entry = dnsEntryName(name);
            // Any entry of that name now is replaced by ours (resolvconf keeps one per name).
            owned.dnsEntries.append(entry);
            record(owned);
            if (const QString error = co_await addDnsEntry(entry, config.dns); !error.isEmpty()) {
                fail(QStringLiteral("dns"), error);
                break;
            }
            killPoint(QStringLiteral("dns"), true);
        }

        owned.phase = OwnedTunnel::Phase::Up;
        owned.pending.clear();
        if (const QString error = record(owned); !error.isEmpty()) {
            fail(QStringLiteral("record"), error);
            break;
        }
        attachDevice();
        co_return DaemonError();
    } while (false);

    // Undo exactly what the record says was done, in reverse.
    if (const QString undo = co_await takeDown(owned); !undo.isEmpty())
        qCWarning(lcTunnel).noquote() << undo;
    co_return DaemonError{ErrorCode::Internal, QStringLiteral("could not bring up %1 (%2): %3").arg(name, failedStep, failure)};
}

QCoro::Task<QString> TunnelManager::takeDown(OwnedTunnel owned)
{
    owned.phase = OwnedTunnel::Phase::Stopping;
    record(owned);
    QStringList failures;
    const std::optional<LinkInfo> link = owned.index ? findLink(owned.index) : std::nullopt;
    const bool linkIsOurs = link && link->name == owned.name && wireguardKind(*link, linkPaths()) == owned.kind;
    // With an interface of that name up again that is not ours, its DNS entry may be someone
    // else's: then only an entry that carries our mark goes.
    const std::optional<LinkInfo> namesake = findLink(owned.name);
    const bool nameTaken = namesake && !linkIsOurs;

    if (!owned.dnsEntries.isEmpty()) {
        const QStringList present = co_await dnsEntries();
        for (const QString &entry : std::as_const(owned.dnsEntries)) {
            if (!present.contains(entry))
                continue;
            if (nameTaken) {
                const bool ours = co_await isOurDnsEntry(entry);
                if (!ours)
                    continue;
            }
            qCInfo(lcTunnel).noquote() << "removing DNS entry" << entry;
            if (const QString error = co_await removeDnsEntry(entry); !error.isEmpty())
                failures.append(error);
        }
    }
    for (const OwnedTable &table : std::as_const(owned.tables)) {
        qCDebug(lcTunnel).noquote() << "removing nft table" << table.family << kTunnelTable;
        if (const QString error = removeTunnelTable(table.family, table.handle, owned.mark); !error.isEmpty())
            failures.append(error);
    }
    for (const OurRule &rule : std::as_const(owned.rules)) {
        if (const QString error = removeRule(rule); !error.isEmpty())
            failures.append(QStringLiteral("policy rule: ") + error);
    }
    if (linkIsOurs) {
        if (const QString error = co_await deleteLink(owned.index, owned.name, owned.pid, linkPaths()); !error.isEmpty())
            failures.append(error);
    } else if (isOurWireguardGo(owned.pid, owned.name)) {
        // Started, but killed before its interface was written down: end it, and its device goes.
        const QString error = co_await deleteLink(0, owned.name, owned.pid, linkPaths());
        Q_UNUSED(error);
    } else if (!namesake && owned.kind == QLatin1String(kUserspaceWireguard)) {
        // A killed wireguard-go leaves its control socket; the next one must be able to bind.
        QFile::remove(linkPaths().socketFor(owned.name));
    }
    if (owned.index && findLink(owned.index) && linkIsOurs)
        failures.append(QStringLiteral("interface %1 is still there").arg(owned.name));
    if (failures.isEmpty()) {
        OwnershipJournal(journalPath()).remove();
        m_owned.reset();
        m_device.reset();
    }
    co_return failures.join(QStringLiteral("; "));
}

QCoro::Task<> TunnelManager::clearLeftovers()
{
    if (!m_owned || ownTunnelUp())
        co_return;
    const QString failure = co_await takeDown(*m_owned);
    if (!failure.isEmpty())
        qCWarning(lcTunnel).noquote() << "clearing what tunnel" << m_interface << "left:" << failure;
}

QCoro::Task<> TunnelManager::startPolling()
{
    // A daemon that died while the user wanted to be connected left its block in the kernel; it
    // stays (or comes back) until the app connects again or the user stops.
    const GuardKeeper::Resumed resumed = m_guard.resume();
    if (!resumed.error.isEmpty())
        qCWarning(lcTunnel).noquote() << resumed.error;
    if (resumed.wantsConnected)
        qCInfo(lcTunnel).noquote() << "the user wants to be connected: traffic stays guarded";
    // Said before the first look at the system, which may wait on tools: a request meanwhile must
    // not hear "disconnected" while traffic is blocked.
    publish();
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
    DeviceStatus status;
    if (seen.present && m_device) {
        status = co_await m_device->read();
        seen.latestHandshake = status.latestHandshake();
    }
    m_polling = false;
    qCDebug(lcTunnel) << "poll" << name << "present" << seen.present << "latest handshake" << seen.latestHandshake;
    if (turnTaken() || name != m_interface)
        co_return;
    if (seen.present && !m_seen.present) {
        m_upSince = nowSecs();
    } else if (!seen.present && m_seen.present) {
        qCInfo(lcTunnel).noquote() << "tunnel" << name << "went away";
    }
    // Without its tunnel, the target on disk decides whether it is brought back: a reset of the
    // firewall meanwhile ended the wish.
    if (!seen.present && m_guard.wantsConnected())
        m_guard.reread();
    m_seen = seen;
    publish();
    if (seen.present && status.ok()) {
        judge(status);
    } else if (!seen.present && m_config && m_guard.wantsConnected() && !m_recovering) {
        // Our tunnel is gone while the user wants to be connected: bring it back.
        qCWarning(lcTunnel).noquote() << "tunnel" << name << "is gone while the user wants to be connected; bringing it back";
        recover();
    }
}

void TunnelManager::publish()
{
    const TunnelStage stage = evaluateStage(m_operation, m_seen, Intent{m_guard.wantsConnected(), m_recovering});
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

std::chrono::milliseconds TunnelManager::monotonicNow() const
{
    return std::chrono::milliseconds(m_clock.elapsed());
}

void TunnelManager::startWatching()
{
    if (!m_network.isRunning()) {
        if (const QString error = m_network.start(); !error.isEmpty())
            qCWarning(lcTunnel).noquote() << "not watching the network:" << error << "- the tunnel's counters still tell a stall";
    }
    m_resume.start();
    m_health.reset();
    const Endpoint first = m_endpoints.isEmpty() ? Endpoint{} : m_endpoints.first();
    m_path = first.isNull() || !m_owned ? std::nullopt : routeToEndpoint(first.address, m_owned->mark);
}

void TunnelManager::stopWatching()
{
    m_network.stop();
    m_resume.stop();
    m_health.reset();
    m_path.reset();
}

void TunnelManager::endRecovery()
{
    m_ladder.cancel();
    if (!m_recovering)
        return;
    m_recovering = false;
    publish();
}

void TunnelManager::judge(const DeviceStatus &status)
{
    DeviceSample sample;
    sample.at = monotonicNow();
    for (const PeerStatus &peer : status.peers) {
        PeerSample seen;
        seen.publicKey = peer.publicKey;
        seen.rxBytes = quint64(peer.rxBytes);
        seen.txBytes = quint64(peer.txBytes);
        seen.latestHandshake = peer.lastHandshakeSeconds;
        if (m_config) {
            for (const PeerConfig &configured : std::as_const(m_config->peers)) {
                if (keyBytes(configured.publicKey) == peer.publicKey)
                    seen.persistentKeepalive = configured.persistentKeepalive.value_or(0);
            }
        }
        sample.peers.append(seen);
    }
    const TunnelHealth::Verdict verdict = m_health.observe(sample);
    if (verdict == TunnelHealth::Verdict::Stalled && !m_recovering && !turnTaken()) {
        qCWarning(lcTunnel).noquote() << "tunnel" << m_interface << "stalled: what it sends is not answered; recovering";
        recover();
    }
}

QCoro::Task<> TunnelManager::recover()
{
    if (m_recovering || m_ladder.isRunning())
        co_return;
    QPointer<TunnelManager> self(this);
    m_recovering = true;
    publish();
    if (!m_network.isRunning())
        startWatching();
    const RecoveryLadder::Outcome outcome = co_await m_ladder.run();
    if (!self || outcome == RecoveryLadder::Outcome::Cancelled)
        co_return; // whoever cancelled owns the stage now
    m_recovering = false;
    m_health.reset();
    qCInfo(lcTunnel).noquote() << "tunnel" << m_interface << "carries traffic again";
    poll();
    publish();
}

void TunnelManager::onNetworkChanged(NetworkWatch::Changes what)
{
    // Our own bring-up and teardown change the network too.
    if (m_operation != Operation::Idle || turnTaken() || !ownTunnelUp())
        return;
    // Our policy rules and routes, should another program have removed one, are put back (not
    // more than once a second: each repair is itself a change).
    const qint64 now = monotonicNow().count();
    const bool mayTouchOurs = what & (NetworkWatch::Change::Rule | NetworkWatch::Change::Route | NetworkWatch::Change::Link |
                                      NetworkWatch::Change::Lost);
    if (mayTouchOurs && now - m_lastRepair < 1000 && !m_repairQueued) {
        // Too soon after the last look (often the tail of our own bring-up): look again when the
        // second is up, or a removal right after it would stay unrepaired until the next change.
        m_repairQueued = true;
        QTimer::singleShot(std::chrono::milliseconds(1000 - (now - m_lastRepair)), this, [this] {
            m_repairQueued = false;
            onNetworkChanged(NetworkWatch::Change::Rule);
        });
    }
    if (mayTouchOurs && now - m_lastRepair >= 1000) {
        m_lastRepair = now;
        const QList<OurRule> present = presentRules(m_owned->mark);
        QList<int> broken;
        for (const OurRule &rule : std::as_const(m_owned->rules)) {
            if (!present.contains(rule) && !broken.contains(rule.family)) {
                qCWarning(lcTunnel).noquote() << "putting back our" << familyName(rule.family) << "policy rules, one was removed by another program";
                broken.append(rule.family);
            }
        }
        // A rule added without a priority goes ahead of all others, so one put back alone would
        // come before the rule that must be looked at first: the family's rules go back together,
        // in the order the bring-up added them.
        for (const int family : std::as_const(broken)) {
            for (const OurRule &rule : std::as_const(m_owned->rules)) {
                if (rule.family == family && present.contains(rule))
                    removeRule(rule);
            }
            for (const OurRule &rule : std::as_const(m_owned->rules)) {
                if (rule.family != family)
                    continue;
                if (const QString error = addRule(rule); !error.isEmpty())
                    qCWarning(lcTunnel).noquote() << "could not put the rule back:" << error;
            }
        }
        for (const OwnedRoute &route : std::as_const(m_owned->routes)) {
            if (hasRoute(m_owned->index, route.destination, route.table))
                continue;
            qCWarning(lcTunnel).noquote() << "putting back our route to" << route.destination.text() << ", removed by another program";
            if (const QString error = addRoute(m_owned->index, route.destination, route.table); !error.isEmpty())
                qCWarning(lcTunnel).noquote() << "could not put the route back:" << error;
        }
    }
    // The path to the node changed (another link, gateway or source address): the old one may be
    // gone, so a tunnel that is not answered right after counts as stalled.
    if (!m_endpoints.isEmpty()) {
        const std::optional<EndpointRoute> path = routeToEndpoint(m_endpoints.first().address, m_owned->mark);
        if (path != m_path) {
            m_path = path;
            qCInfo(lcTunnel).noquote() << "the path to the node changed";
            m_health.noteRouteChange(monotonicNow());
            // Without a route the device cannot send at all, and what it fails to send it does
            // not count: the counters stay still and read as idle. So the loss itself starts
            // the recovery, which waits for a route first.
            if (!path && !m_recovering && m_guard.wantsConnected()) {
                qCWarning(lcTunnel).noquote() << "no route to the node any more; recovering tunnel" << m_interface;
                recover();
                return;
            }
            poll();
        }
    }
}

QCoro::Task<bool> TunnelManager::hasRouteToEndpoint()
{
    if (!m_owned)
        co_return false;
    QList<Endpoint> endpoints = m_endpoints;
    if (endpoints.isEmpty() && m_device) {
        const DeviceStatus status = co_await m_device->read();
        for (const PeerStatus &peer : status.peers)
            endpoints.append(peer.endpoint);
    }
    for (const Endpoint &endpoint : std::as_const(endpoints)) {
        const std::optional<EndpointRoute> route = routeToEndpoint(endpoint.address, m_owned ? m_owned->mark : 0);
        if (route && (!m_owned || route->outputInterface != m_owned->index))
            co_return true;
    }
    co_return false;
}

QCoro::Task<bool> TunnelManager::resetEndpoints()
{
    if (!m_config || !m_device || !ownTunnelUp())
        co_return false;
    QPointer<TunnelManager> self(this);
    const TunnelConfig config = *m_config;
    QList<Endpoint> resolved;
    bool all = true;
    for (const PeerConfig &peer : config.peers) {
        if (peer.endpoint.isEmpty())
            continue;
        // A host name is looked up again: the node may have moved.
        const Endpoint endpoint = co_await resolveEndpoint(peer.endpoint);
        if (!self || !m_device)
            co_return false;
        if (endpoint.isNull()) {
            all = false;
            continue;
        }
        resolved.append(endpoint);
        const QString error = co_await m_device->setEndpoint(keyBytes(peer.publicKey), endpoint);
        if (!self)
            co_return false;
        if (!error.isEmpty()) {
            qCWarning(lcTunnel).noquote() << "could not set the endpoint again:" << error;
            all = false;
        }
    }
    if (resolved != m_endpoints && !resolved.isEmpty()) {
        qCInfo(lcTunnel).noquote() << "the node's address changed to" << resolved.first().text();
        m_endpoints = resolved;
        // The guard lets the tunnel's UDP through to the endpoints only: follow them.
        Prepared prepared;
        prepared.endpoints = resolved;
        if (const QString failure = m_guard.follow(guardInputs(config, prepared, m_owned->mark, m_guard.settings()));
            !failure.isEmpty())
            qCWarning(lcTunnel).noquote() << "could not follow the node's new address in the guard:" << failure;
    }
    co_return all;
}

bool TunnelManager::userspace() const
{
    return m_owned && m_owned->kind == QLatin1String(kUserspaceWireguard);
}

QCoro::Task<bool> TunnelManager::rebindListenPort()
{
    if (!m_device)
        co_return false;
    QPointer<TunnelManager> self(this);
    const DeviceStatus status = co_await m_device->read();
    if (!self || !m_device || !status.ok())
        co_return false;
    // Setting the port makes wireguard-go close its socket and bind a new one, on today's addresses.
    const QString error = co_await m_device->setListenPort(status.listenPort);
    co_return error.isEmpty();
}

QCoro::Task<> TunnelManager::prodHandshake()
{
    if (!m_config || !m_owned || !ownTunnelUp())
        co_return;
    // One datagram into the tunnel is enough to make WireGuard handshake when its session is stale;
    // sent to the tunnel's DNS server when it has one (the node answers, even if only to refuse),
    // else into the first network the tunnel carries.
    QHostAddress target;
    for (const QString &dns : std::as_const(m_config->dns)) {
        if (QHostAddress address(dns); !address.isNull()) {
            target = address;
            break;
        }
    }
    if (target.isNull()) {
        for (const PeerConfig &peer : std::as_const(m_config->peers)) {
            for (const QString &allowed : peer.allowedIps) {
                if (const std::optional<Prefix> prefix = parsePrefix(allowed); prefix && prefix->family() == AF_INET) {
                    target = prefix->isDefault() ? QHostAddress(QStringLiteral("10.0.0.1")) : prefix->address;
                    break;
                }
            }
            if (!target.isNull())
                break;
        }
    }
    if (target.isNull())
        co_return;
    const int family = target.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        co_return;
    const QByteArray device = m_interface.toLatin1();
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.constData(), socklen_t(device.size()));
    // A DNS query for the root's name servers: small, and something a resolver answers.
    static const unsigned char query[] = {0x4c, 0x56, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(target.toIPv4Address());
        sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(53);
        const Q_IPV6ADDR bytes = target.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), address.sin6_addr.s6_addr);
        sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    close(fd);
}

QCoro::Task<RecoveryActions::PeerLife> TunnelManager::peerLife()
{
    PeerLife life;
    if (!m_device || !ownTunnelUp())
        co_return life;
    const DeviceStatus status = co_await m_device->read();
    for (const PeerStatus &peer : status.peers) {
        life.latestHandshake = std::max(life.latestHandshake, peer.lastHandshakeSeconds);
        life.rxBytes += quint64(peer.rxBytes);
    }
    co_return life;
}

QCoro::Task<bool> TunnelManager::rebuild()
{
    if (!m_config)
        co_return false;
    // A turn of its own: a stop that came first is served first, and this then does nothing.
    const std::optional<quint64> ticket = takeTicket();
    if (!ticket)
        co_return false;
    QPointer<TunnelManager> self(this);
    co_await awaitTurn(*ticket);
    if (!self)
        co_return false;
    Turn turn(this);
    if (!m_recovering || !m_config)
        co_return false;
    const TunnelConfig config = *m_config;
    const QByteArray digest = m_configDigest;
    qCInfo(lcTunnel).noquote() << "rebuilding tunnel" << m_interface << "with the same configuration";
    m_operation = Operation::Starting;
    if (m_owned) {
        if (const QString failure = co_await takeDown(*m_owned); !failure.isEmpty()) {
            qCWarning(lcTunnel).noquote() << "could not take the tunnel down for a rebuild:" << failure;
            m_operation = Operation::Idle;
            co_return false;
        }
    }
    if (!self)
        co_return false;
    const Prepared prepared = co_await prepare(config);
    const quint32 mark = prepared.error.isEmpty() ? chooseFreeMark() : 0;
    DaemonError error{ErrorCode::Internal, prepared.error.isEmpty() ? QStringLiteral("no free routing mark") : prepared.error};
    if (mark != 0 && m_recovering) {
        // The guard keeps blocking meanwhile; it follows the new mark and endpoints.
        if (const QString failure = m_guard.follow(guardInputs(config, prepared, mark, m_guard.settings())); !failure.isEmpty())
            qCWarning(lcTunnel).noquote() << "could not guard the rebuilt tunnel:" << failure;
        error = co_await bringUp(config, digest, prepared, mark);
    }
    if (!self)
        co_return false;
    m_operation = Operation::Idle;
    if (error.failed()) {
        qCWarning(lcTunnel).noquote() << "rebuild failed:" << error.text;
        co_return false;
    }
    m_endpoints = prepared.endpoints;
    m_seen = {ownTunnelUp(), 0};
    startWatching();
    co_return true;
}

} // namespace lumivane::tunneld
