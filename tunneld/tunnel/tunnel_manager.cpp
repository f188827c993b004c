#include "tunnel/tunnel_manager.h"

#include "tunnel/manager_support.h"
#include "system/system_tools.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTunnel, "lumivane.tunneld.tunnel")

namespace lumivane::tunneld {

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

TunnelManager::TunnelManager(ManagerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_interface(m_options.interfaceName), m_guard(m_options.stateDirectory),
      m_dns(m_options.dnsKeptDirectory), m_split(m_options.split), m_ladder(*this, m_options.recovery)
{
    connect(&m_dns, &TunnelDns::reportChanged, this, &TunnelManager::dnsChanged);
    // The DNS moved to another manager while the tunnel is up: the record must say where.
    connect(&m_dns, &TunnelDns::appliedChanged, this, [this](const AppliedDns &applied) {
        if (!m_owned)
            return;
        OwnedTunnel owned = *m_owned;
        owned.dnsManager = applied.manager;
        owned.dnsEntries = applied.entries;
        if (const QString error = record(owned); !error.isEmpty())
            qCWarning(lcTunnel).noquote() << error;
    });
    m_clock.start();
    m_portalTimer.setSingleShot(true);
    connect(&m_portalTimer, &QTimer::timeout, this, [this] { closePortalWindow("its time is up"); });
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
    connect(&m_ladder, &RecoveryLadder::outlasted, this, [this] {
        m_outlasting = true;
        publish();
    });
    connect(&m_ladder, &RecoveryLadder::stepStarted, this, [this](RecoveryLadder::Step step, int attempt) {
        Q_UNUSED(attempt);
        // Each step is its own stage of truth for the log; the stage stays "connecting".
        qCDebug(lcTunnel).noquote() << "recovery step" << RecoveryLadder::code(step);
    });
    // The exclusions write down what they make in the tunnel's record (record() adds theirs).
    m_split.setRecorder([this] { return m_owned ? record(*m_owned) : QString(); });
    if (!m_split.available())
        qCInfo(lcTunnel).noquote() << m_split.unavailableReason();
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
    if (!kernelMayHaveWireguard() && findTool(QStringLiteral("wireguard-go")).isEmpty())
        missing.append(QStringLiteral("wireguard-go"));
    return missing;
}

QString TunnelManager::dnsManager() const
{
    const QString active = m_dns.activeManager();
    return active.isEmpty() ? m_dns.chosenManager() : active;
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

void TunnelManager::keepConfig(const TunnelConfig &config, const QByteArray &digest)
{
    m_config = config;
    m_configDigest = digest;
    // Without it a restarted daemon only watches the tunnel: it could not rebuild it.
    if (const QString error = KeptConfig(keptConfigPath()).write(config); !error.isEmpty())
        qCWarning(lcTunnel).noquote() << error;
}

void TunnelManager::forgetConfig()
{
    m_config.reset();
    m_configDigest.clear();
    KeptConfig(keptConfigPath()).remove();
}

void TunnelManager::restoreKeptConfig()
{
    const KeptConfig kept(keptConfigPath());
    if (!m_guard.wantsConnected()) {
        kept.remove(); // a stop or a reset of the firewall ended the wish while no daemon ran
        return;
    }
    KeptConfig::ReadResult read = kept.read();
    // The record of a tunnel that is up names the configuration it runs: a kept one that differs
    // belongs to another.
    if (read.config && m_owned && m_owned->phase == OwnedTunnel::Phase::Up && m_owned->configDigest != read.digest)
        read.error = QStringLiteral("%1 is not the configuration of the running tunnel").arg(kept.path());
    if (!read.error.isEmpty()) {
        qCWarning(lcTunnel).noquote() << read.error << "- tunnel" << m_interface << "is only watched until the next start";
        kept.remove();
        return;
    }
    if (!read.config)
        return;
    m_config = read.config;
    m_configDigest = read.digest;
    // Where the guard lets the tunnel's packets go: the endpoints it was last brought up with.
    m_endpoints.clear();
    for (const GuardEndpoint &endpoint : m_guard.inputs().endpoints)
        m_endpoints.append({endpoint.address, endpoint.port});
    qCInfo(lcTunnel).noquote() << "the configuration of tunnel" << m_interface << "was kept: it is brought back if it fails";
}

QString TunnelManager::keptConfigPath() const
{
    return QDir(m_options.stateDirectory).filePath(m_interface + QLatin1String(KeptConfig::kSuffix));
}

LinkPaths TunnelManager::linkPaths() const
{
    return LinkPaths{m_options.wireguardRunDirectory};
}

DaemonError TunnelManager::missingToolsFor(const TunnelConfig &config) const
{
    Q_UNUSED(config);
    const QStringList missing = missingTools();
    if (missing.isEmpty())
        return {};
    return {ErrorCode::ToolsMissing,
            QStringLiteral("missing tunnel tools: %1 (install wireguard-go)").arg(missing.join(QStringLiteral(", ")))};
}

DaemonError lineFull()
{
    return {ErrorCode::Busy, QStringLiteral("too many tunnel operations are waiting; try again")};
}

namespace {

DaemonError givenUp(const QString &name)
{
    return {ErrorCode::Busy, QStringLiteral("the start of tunnel %1 was given up: a stop came after it").arg(name)};
}

} // namespace

QCoro::Task<DaemonError> TunnelManager::start(QString serverAddress, QString configText, QString providerId, GuardSettings guard,
                                              uid_t requester)
{
    // What needs no look at the system is answered at once, ahead of the line.
    const ConfigParseResult parsed = parseTunnelConfig(configText);
    if (!parsed.config)
        co_return DaemonError{ErrorCode::InvalidConfig, QStringLiteral("invalid configuration: ") + parsed.error};
    if (const DaemonError missing = missingToolsFor(*parsed.config); missing.failed())
        co_return missing;
    const std::unique_ptr<OperationQueue::Place> place = m_queue.join(OperationQueue::Kind::Start, requester);
    if (!place)
        co_return lineFull();
    // A new start ends any recovery of the old tunnel; it replaces it.
    endRecovery();
    const bool served = co_await place->turn();
    const QString name = m_interface;
    if (!served)
        co_return givenUp(name);
    stopWatching();

    if (const QString error = prepareStateDirectory(); !error.isEmpty())
        co_return DaemonError{ErrorCode::Internal, error};
    co_await verifyOwnership();
    const QByteArray digest = KeptConfig::digestOf(*parsed.config);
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
    const DaemonError error = co_await replaceTunnel(*parsed.config, digest, replacing, guard, *place);
    if (place->moot())
        co_return givenUp(name); // the stop that took the turn over owns the state now
    endStart(error);
    place->release();
    poll(); // the handshake may already be there
    co_return error;
}

QCoro::Task<DaemonError> TunnelManager::replaceTunnel(TunnelConfig config, QByteArray digest, bool replacing, GuardSettings guard,
                                                      OperationQueue::Place &place)
{
    const QString name = m_interface;
    DaemonError error;
    // Names are resolved while the old tunnel (if any) still carries DNS. Nothing is made yet, so
    // a stop need not wait for a name that never resolves: it takes the turn over.
    place.setYieldable(true);
    const Prepared prepared = co_await prepare(config);
    place.setYieldable(false);
    if (place.moot())
        co_return DaemonError();
    if (!prepared.error.isEmpty())
        error = {ErrorCode::Internal, QStringLiteral("could not bring up %1: %2").arg(name, prepared.error)};
    if (!error.failed() && !config.dns.isEmpty()) {
        if (const QString refusal = co_await m_dns.refusalFor(name); !refusal.isEmpty())
            error = {ErrorCode::Refused, QStringLiteral("could not bring up %1: %2").arg(name, refusal)};
    }
    if (!error.failed() && replacing) {
        if (const QString failure = co_await takeDown(*m_owned, true); !failure.isEmpty())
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
    // The new table ends a sign-in window.
    if (!error.failed()) {
        m_portalTimer.stop();
        if (const QString failure = m_guard.connecting(guardInputs(config, prepared, mark, guard)); !failure.isEmpty())
            error = {ErrorCode::Internal, QStringLiteral("could not guard %1: %2").arg(name, failure)};
    }
    if (!error.failed())
        error = co_await bringUp(config, digest, prepared, mark);
    if (!error.failed()) {
        keepConfig(config, digest);
        m_endpoints = prepared.endpoints;
        startWatching();
    }
    if (error.failed() && !ownTunnelUp()) {
        // With the kill switch on, the user who asked for a tunnel stays blocked rather than in the
        // clear until it comes up or they stop; meanwhile it is tried again as a tunnel that went
        // away is (the recovery's rebuild, its names looked up afresh, with its pauses). A refusal
        // (another program's DNS entry) is not tried again, and without the kill switch nothing blocks.
        const quint32 guardMark = mark != 0 ? mark : chooseFreeMark();
        if (error.code != ErrorCode::Refused && guardMark != 0) {
            const GuardInputs inputs = guardInputs(config, prepared, guardMark, guard);
            if (GuardRules(inputs).killSwitch()) {
                if (const QString failure = m_guard.connecting(inputs); failure.isEmpty()) {
                    keepConfig(config, digest);
                    m_endpoints = prepared.endpoints;
                    qCWarning(lcTunnel).noquote() << "the kill switch keeps blocking while tunnel" << name << "is tried again";
                    co_return error;
                } else {
                    qCWarning(lcTunnel).noquote() << failure;
                }
            }
        }
        forgetConfig();
        // Nothing up, nothing to guard: a user without the kill switch is not left behind a block.
        if (const QString failure = m_guard.disconnected(); !failure.isEmpty())
            qCWarning(lcTunnel).noquote() << failure;
    }
    co_return error;
}

void TunnelManager::endStart(const DaemonError &error)
{
    m_operation = Operation::Idle;
    m_seen = {ownTunnelUp(), 0};
    m_upSince = nowSecs();
    if (error.failed()) {
        qCWarning(lcTunnel).noquote() << error.text;
    } else {
        qCInfo(lcTunnel).noquote() << "tunnel" << m_interface << "is up";
    }
    publish();
}

QCoro::Task<DaemonError> TunnelManager::stop(uid_t requester)
{
    const std::unique_ptr<OperationQueue::Place> place = m_queue.join(OperationQueue::Kind::Stop, requester);
    // At once, not at its turn: whatever recovery does next is for a tunnel the user gave up.
    endRecovery();
    const bool served = co_await place->turn();
    if (!served)
        co_return DaemonError{ErrorCode::Internal, QStringLiteral("the tunnel service is shutting down")};
    // A start whose turn this took over had made nothing.
    m_operation = Operation::Idle;
    m_portalTimer.stop(); // the guard goes, and the window with it
    stopWatching();
    forgetConfig();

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
            devicePeer.endpoint = co_await resolveEndpoint(peer.endpoint, lookupRoute());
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
    inputs.exclusionMark = m_split.available() ? SplitRules::markFor(mark) : 0;
    for (const Endpoint &endpoint : prepared.endpoints)
        inputs.endpoints.append({endpoint.address, endpoint.port});
    setRouteFacts(inputs, config);
    // The resolvers from before the first tunnel stay with the guard through replacements and
    // rebuilds; resolv.conf names the tunnel's own DNS by then.
    inputs.resolvers = m_guard.wantsConnected() ? m_guard.inputs().resolvers : QList<QHostAddress>();
    // Behind systemd-resolved's stub, its own upstream list is where the marked lookups can go.
    if (inputs.resolvers.isEmpty())
        inputs.resolvers = machineResolvers(config.dns);
    return inputs;
}

LookupRoute TunnelManager::lookupRoute() const
{
    if (!m_guard.wantsConnected())
        return {};
    return {m_guard.inputs().resolvers, m_guard.inputs().fwmark};
}

QCoro::Task<DaemonError> TunnelManager::allowProvisioning(QString node, bool open)
{
    QHostAddress address;
    if (open) {
        if (!m_guard.wantsConnected())
            co_return DaemonError(); // nothing blocks it
        // A name is looked up as the endpoints are (through the tunnel while it carries DNS).
        const QString host = node.contains(u':') && !node.startsWith(u'[') ? u'[' + node + u']' : node;
        const Endpoint resolved =
            co_await resolveEndpoint(host + QStringLiteral(":%1").arg(GuardRules::kProvisioningPort), lookupRoute());
        if (resolved.isNull())
            co_return DaemonError{ErrorCode::Refused, QStringLiteral("the node %1 does not resolve").arg(loggable(node, 253))};
        address = resolved.address;
        qCInfo(lcTunnel).noquote() << "letting the provisioning request to" << address.toString() << "through the guard";
    }
    if (const QString failure = m_guard.allowProvisioning(address); !failure.isEmpty())
        co_return DaemonError{ErrorCode::Internal, failure};
    co_return DaemonError();
}

QCoro::Task<DaemonError> TunnelManager::setGuard(GuardSettings guard, uid_t requester)
{
    const std::unique_ptr<OperationQueue::Place> place = m_queue.join(OperationQueue::Kind::Change, requester);
    if (!place)
        co_return lineFull();
    const bool served = co_await place->turn();
    if (!served)
        co_return DaemonError{ErrorCode::Internal, QStringLiteral("the tunnel service is shutting down")};
    qCInfo(lcTunnel).noquote() << "guard settings: kill switch" << killSwitchName(guard.killSwitch) << "local network"
                               << (guard.allowLan ? "allowed" : "blocked");
    if (const QString failure = m_guard.change(guard); !failure.isEmpty())
        co_return DaemonError{ErrorCode::Internal, QStringLiteral("could not change the guard: ") + failure};
    // With the kill switch off nothing holds the network any more: no sign-in window is needed.
    if (m_portalTimer.isActive() && m_guard.portalSecondsLeft() == 0)
        closePortalWindow("the kill switch is off");
    co_return DaemonError();
}

} // namespace lumivane::tunneld
