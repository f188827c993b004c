/*
 * Hands a tunnel's name servers and search domains to the DNS manager in charge and takes them
 * back. apply() carries out what plan() chose and remembers both request and result once that
 * succeeds; revert() forgets them before it undoes anything. While a request is remembered, bus
 * and file events pass through noteEvent() to a timer, and keep() then sets the DNS again or moves
 * it to another manager. The facts read by choose() are shared state: they also decide whether
 * resolved's link is set beside another manager.
 */
#include "system/tunnel_dns.h"

#include "system/network_manager_link.h"
#include "system/resolvconf_entry.h"
#include "system/resolved_link.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QHostAddress>

Q_LOGGING_CATEGORY(lcDns, "lumivane.tunneld.dns")

namespace lumivane::tunneld {

namespace {

using namespace std::chrono_literals;

// Events come in bursts (a rename is a delete and a create; a restart is a loss and a return).
constexpr auto kSettle = 300ms;

void split(const QStringList &values, QStringList *servers, QStringList *domains)
{
    for (const QString &value : values)
        (QHostAddress(value).isNull() ? domains : servers)->append(value);
}

} // namespace

TunnelDns::TunnelDns(QString keptDirectory, QString resolvConfPath, QObject *parent)
    : QObject(parent), m_resolvConfPath(resolvConfPath), m_file(resolvConfPath, std::move(keptDirectory))
{
    qRegisterMetaType<lumivane::tunneld::AppliedDns>();
    // Each event starts the timer afresh, so a burst ends in one keep(): events at 0, 100 and 250
    // ms lead to a run at about 550 ms.
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettle);
    connect(&m_settle, &QTimer::timeout, this, [this] { keep(); });
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus there is no service watcher, and only changes of the file or its folder
    // raise events.
    if (bus.isConnected()) {
        m_services = std::make_unique<QDBusServiceWatcher>();
        m_services->setConnection(bus);
        m_services->setWatchMode(QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
        m_services->setWatchedServices({QString::fromLatin1(kResolvedService), QString::fromLatin1(kNetworkManagerService)});
        connect(m_services.get(), &QDBusServiceWatcher::serviceRegistered, this, [this](const QString &name) {
            const bool resolved = name == QLatin1String(kResolvedService);
            // Updated here because keep() does not read the facts again while our own file is in
            // place. The "or" keeps the value when the service that registered is NetworkManager.
            m_facts.resolvedOnBus = m_facts.resolvedOnBus || resolved;
            noteEvent(resolved);
        });
        connect(m_services.get(), &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString &name) {
            if (name == QLatin1String(kResolvedService))
                m_facts.resolvedOnBus = false;
            noteEvent(false);
        });
    }
    // The folder too: a file replaced by a rename is a new file the old watch does not see.
    m_files.addPath(QFileInfo(m_resolvConfPath).absolutePath());
    m_files.addPath(m_resolvConfPath);
    connect(&m_files, &QFileSystemWatcher::fileChanged, this, [this] { noteEvent(false); });
    connect(&m_files, &QFileSystemWatcher::directoryChanged, this, [this] { noteEvent(false); });
}

TunnelDns::~TunnelDns() = default;

DnsManagerKind TunnelDns::choose()
{
    // Read afresh on each call, so later steps see the machine as it was at the last choose(). The
    // signal goes out only when the kind differs from the one before, the first call included.
    m_facts = readDnsFacts(m_resolvConfPath);
    const DnsManagerKind kind = chooseDnsManager(m_facts);
    if (m_chosen != kind) {
        qCInfo(lcDns).noquote() << "DNS on this machine is managed by" << dnsManagerName(kind);
        m_chosen = kind;
        emit reportChanged();
    }
    return kind;
}

QString TunnelDns::activeManager() const
{
    return m_request ? m_applied.manager : QString();
}

QString TunnelDns::chosenManager() const
{
    return m_chosen ? dnsManagerName(*m_chosen) : QString();
}

QCoro::Task<QString> TunnelDns::refusalFor(QString interfaceName)
{
    // Only resolvconf has named entries that could collide with another program's, so the other
    // managers need no look.
    if (choose() != DnsManagerKind::Resolvconf)
        co_return QString();
    const QString entry = dnsEntryName(interfaceName);
    const QStringList present = co_await dnsEntries();
    if (!present.contains(entry))
        co_return QString();
    const bool ours = co_await isOurDnsEntry(entry);
    if (ours)
        co_return QString();
    co_return QStringLiteral("resolvconf already holds an entry %1 that is not the tunnel service's; "
                             "initialise another interface name")
        .arg(entry);
}

AppliedDns TunnelDns::plan(const DnsRequest &request)
{
    // Sets nothing on the machine. Only resolvconf needs a name noted for the undoing; the others
    // are undone by the link's index or the kept copy of the file.
    const DnsManagerKind kind = choose();
    AppliedDns applied{dnsManagerName(kind), {}};
    if (kind == DnsManagerKind::Resolvconf)
        applied.entries.append(dnsEntryName(request.interfaceName));
    return applied;
}

QByteArray TunnelDns::fileContent(const DnsRequest &request) const
{
    QStringList servers, domains;
    split(request.values, &servers, &domains);
    QByteArray text = "# Written by lumivane-tunneld while its tunnel " + request.interfaceName.toUtf8() +
                      " is up; the file as it was comes back when the tunnel goes.\n";
    for (const QString &server : std::as_const(servers))
        text += "nameserver " + server.toLatin1() + '\n';
    if (!domains.isEmpty())
        text += "search " + domains.join(u' ').toLatin1() + '\n';
    return text;
}

QCoro::Task<QString> TunnelDns::applyNow(DnsRequest request, AppliedDns applied)
{
    // The manager comes from the plan and is not chosen again, so what gets set agrees with what
    // the record says even if the machine changed in between.
    const std::optional<DnsManagerKind> kind = dnsManagerFromName(applied.manager);
    if (!kind)
        co_return QStringLiteral("unknown DNS manager %1").arg(applied.manager);
    // Wherever NetworkManager runs, it must not take the link (and with resolved, clear its DNS).
    if (m_facts.networkManagerOnBus) {
        // A failure here is logged only; the DNS is set all the same.
        if (const QString error = co_await keepLinkUnmanaged(request.interfaceName); !error.isEmpty())
            qCWarning(lcDns).noquote() << error;
    }
    // Arguments named first: GCC 12 mishandles temporaries in an awaited call.
    if (*kind == DnsManagerKind::Resolved) {
        const ResolvedSettings settings = resolvedSettings(request);
        // Returns before the step beside resolved, which would set the same link a second time.
        co_return co_await applyResolvedLink(settings);
    }
    QString error;
    if (*kind == DnsManagerKind::Resolvconf) {
        const QString entry = applied.entries.value(0);
        error = co_await addDnsEntry(entry, request.values, request.takesAllTraffic);
    } else {
        // Both NetworkManager and a plain file end here: the file itself is replaced.
        error = m_file.apply(fileContent(request));
    }
    // resolved's link follows only once the main step has worked, so a failed apply does not leave
    // it set.
    if (error.isEmpty())
        co_await applyBesideResolved(request);
    co_return error;
}

QCoro::Task<> TunnelDns::applyBesideResolved(DnsRequest request)
{
    // An index of zero or less names no link that resolved could be told about.
    if (!resolvedAnswersBeside(m_facts) || request.interfaceIndex <= 0)
        co_return;
    // The file's manager stays the one the client is told of; resolved's part only keeps its own
    // askers in the tunnel, so a refusal there is logged and the start goes on.
    qCInfo(lcDns).noquote() << "systemd-resolved answers beside" << dnsManagerName(chooseDnsManager(m_facts)) << "- DNS of"
                            << request.interfaceName << "goes to it too";
    const ResolvedSettings settings = resolvedSettings(request);
    if (const QString error = co_await applyResolvedLink(settings); !error.isEmpty())
        qCWarning(lcDns).noquote() << error;
}

ResolvedSettings TunnelDns::resolvedSettings(const DnsRequest &request)
{
    QStringList servers, domains;
    split(request.values, &servers, &domains);
    return ResolvedSettings{request.interfaceIndex, servers, domains};
}

QCoro::Task<QString> TunnelDns::apply(DnsRequest request, AppliedDns applied)
{
    qCInfo(lcDns).noquote() << "DNS of" << request.interfaceName << "goes through" << applied.manager;
    const QString error = co_await applyNow(request, applied);
    // Remembered only after success: a failed first apply leaves no request, so later events do
    // not make keep() act for it.
    if (error.isEmpty()) {
        m_request = request;
        m_applied = applied;
        emit reportChanged();
    }
    co_return error;
}

// Takes over the record without touching the machine at once; the event at the end leaves the
// checking to keep(). An empty manager means no DNS was set, so there is nothing to watch over.
void TunnelDns::adopt(DnsRequest request, AppliedDns applied)
{
    if (applied.manager.isEmpty())
        return;
    m_request = request;
    m_applied = applied;
    emit reportChanged();
    noteEvent(true); // anything that changed while no daemon watched
}

QCoro::Task<QString> TunnelDns::revert(AppliedDns applied, int interfaceIndex, bool linkIsOurs, bool nameTaken)
{
    // Cleared before the first wait, so that a keep() running during the undoing finds no request
    // and does not move the DNS to a new manager. The comparison spares the current record when an
    // older one is being undone.
    if (m_request && m_applied == applied) {
        m_request.reset();
        m_applied = {};
        emit reportChanged();
    }
    co_return co_await revertNow(applied, interfaceIndex, linkIsOurs, nameTaken);
}

QCoro::Task<QString> TunnelDns::revertNow(AppliedDns applied, int interfaceIndex, bool linkIsOurs, bool nameTaken)
{
    // A record of a daemon before managers were told apart holds resolvconf's entries only.
    const std::optional<DnsManagerKind> kind =
        applied.manager.isEmpty() ? (applied.entries.isEmpty() ? std::nullopt : std::optional(DnsManagerKind::Resolvconf))
                                  : dnsManagerFromName(applied.manager);
    if (!kind)
        co_return QString();
    QStringList failures;
    // Undoes the part applyBesideResolved() set. As there, a refusal is logged and does not count
    // as a failure; the Resolved case below handles its own link.
    if (*kind != DnsManagerKind::Resolved && linkIsOurs && interfaceIndex > 0 && resolvedAnswersBeside(m_facts)) {
        if (const QString error = co_await revertResolvedLink(interfaceIndex); !error.isEmpty())
            qCWarning(lcDns).noquote() << error;
    }
    switch (*kind) {
    case DnsManagerKind::Resolved:
        if (linkIsOurs && interfaceIndex > 0) {
            qCInfo(lcDns).noquote() << "reverting the DNS of link" << interfaceIndex << "in systemd-resolved";
            if (const QString error = co_await revertResolvedLink(interfaceIndex); !error.isEmpty())
                failures.append(error);
        }
        break;
    case DnsManagerKind::Resolvconf: {
        const QStringList present = co_await dnsEntries();
        for (const QString &entry : std::as_const(applied.entries)) {
            // An entry that is already gone counts as removed.
            if (!present.contains(entry))
                continue;
            if (nameTaken) {
                const bool ours = co_await isOurDnsEntry(entry);
                if (!ours)
                    continue;
            }
            qCInfo(lcDns).noquote() << "removing DNS entry" << entry;
            if (const QString error = co_await removeDnsEntry(entry); !error.isEmpty())
                failures.append(error);
        }
        break;
    }
    case DnsManagerKind::NetworkManager:
    case DnsManagerKind::File:
        if (m_file.hasKept())
            qCInfo(lcDns).noquote() << "putting back" << m_resolvConfPath;
        // Both managers had the file replaced, so both get the kept copy back first.
        if (const QString error = m_file.restore(); !error.isEmpty())
            failures.append(error);
        // Asked only after the copy is back. If NetworkManager refuses, that copy still stands,
        // which is why its error is just logged.
        if (*kind == DnsManagerKind::NetworkManager && failures.isEmpty()) {
            // What it would write now, which may be newer than the copy we kept.
            if (const QString error = co_await rewriteNetworkManagerDns(); !error.isEmpty())
                qCWarning(lcDns).noquote() << error;
        }
        break;
    }
    // Failures are gathered so that one stubborn entry does not stop the removal of the rest. An
    // empty text means none was reported.
    co_return failures.join(QStringLiteral("; "));
}

void TunnelDns::restoreLeftovers()
{
    // While a request is set, the replaced file belongs to the running tunnel and must stay.
    if (m_request || !m_file.hasKept())
        return;
    qCInfo(lcDns).noquote() << "putting back" << m_resolvConfPath << "as it was before an earlier tunnel";
    if (const QString error = m_file.restore(); !error.isEmpty())
        qCWarning(lcDns).noquote() << error;
}

void TunnelDns::noteEvent(bool resolvedBack)
{
    // A watched path that was replaced drops out of the watch; put it back.
    if (!m_files.files().contains(m_resolvConfPath) && QFileInfo::exists(m_resolvConfPath))
        m_files.addPath(m_resolvConfPath);
    // The watch is mended above even with no DNS set, so that it works for the next tunnel.
    if (!m_request)
        return;
    // Stays set until keep() takes it: when resolved returns (true) and the file changes 100 ms
    // later (false), the one run that follows still knows of the return.
    m_resolvedBack = m_resolvedBack || resolvedBack;
    m_settle.start();
}

// Keeps the tunnel's DNS where the machine looks for it: with the manager that is in charge now,
// set again after resolved restarted, written again after someone else rewrote the file.
QCoro::Task<> TunnelDns::keep()
{
    // The timer can fire while an earlier run is suspended in a wait; the flag stops two runs from
    // mixing their steps.
    if (!m_request || m_keeping)
        co_return;
    m_keeping = true;
    const bool resolvedBack = std::exchange(m_resolvedBack, false);
    // Copies, because revert() may clear the members during any of the waits below.
    const DnsRequest request = *m_request;
    const AppliedDns before = m_applied;
    const std::optional<DnsManagerKind> was = dnsManagerFromName(before.manager);
    // Our own file reads as a plain one: while it is there, the manager it replaced stays in charge.
    const DnsManagerKind now = m_file.isOurs() && was ? *was : choose();
    QString error;
    if (was != now) {
        qCInfo(lcDns).noquote() << "DNS on this machine is now managed by" << dnsManagerName(now) << "- moving the DNS of"
                                << request.interfaceName << "there";
        // revertNow() and not revert(), which would clear m_request; the check below needs it to
        // tell whether the tunnel is still up. The link is known to be ours here, hence true and
        // false.
        if (const QString reverted = co_await revertNow(before, request.interfaceIndex, true, false); !reverted.isEmpty())
            qCWarning(lcDns).noquote() << reverted;
        // Unless the tunnel went meanwhile.
        if (m_request) {
            const AppliedDns moved = plan(request);
            // Announced before it is applied, so the record already names the new manager if the
            // daemon stops halfway.
            emit appliedChanged(moved);
            error = co_await apply(request, moved);
        }
    } else if (now == DnsManagerKind::Resolved && resolvedBack) {
        qCInfo(lcDns).noquote() << "systemd-resolved is back: setting the DNS of" << request.interfaceName << "again";
        // The manager and its entries are unchanged, so applyNow() is enough and the remembered
        // state stays as it is.
        error = co_await applyNow(request, before);
    } else if ((now == DnsManagerKind::File || now == DnsManagerKind::NetworkManager) && !m_file.isOurs()) {
        qCInfo(lcDns).noquote() << m_resolvConfPath << "was rewritten: writing the DNS of" << request.interfaceName << "again";
        error = co_await applyNow(request, before);
    } else if (resolvedBack) {
        // The manager's own part still stands; just the link in the returned resolved has to be
        // set again.
        co_await applyBesideResolved(request);
    }
    if (!error.isEmpty())
        qCWarning(lcDns).noquote() << error;
    m_keeping = false;
}

} // namespace lumivane::tunneld
