#include "app/screens/home/home_view_model.h"

#include "app/connection/portal_watch.h"
#include "app/core/debug_log.h"
#include "app/provider/main_provider.h"
#include "app/screens/widgets/session_token.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"
#include "app/shell/notices.h"
#include "app/vpn/vpn_provider.h"

#include <QPointer>

namespace lumivane {
namespace {

const QString kDisconnected = QStringLiteral("Disconnected");
const QString kConnecting = QStringLiteral("Connecting");
const QString kConnected = QStringLiteral("Connected");
const QString kDisconnecting = QStringLiteral("Disconnecting");
const QString kError = QStringLiteral("Error");

QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(float(opacity));
    return color;
}

const QColor kRed(0xFF, 0x00, 0x00);
const QColor kOrangeLabel(0xFF, 0x77, 0x00);
const QColor kOrangeStatus(0xFF, 0x76, 0x00);
const QColor kGreenButton(0x0B, 0x5B, 0x1A);
const QColor kGreenStatus(0x0B, 0x5A, 0x19);
const QColor kIdleRing = withOpacity(QColor(0x50, 0x91, 0x9F), 0.30);
const QColor kBusyRing = withOpacity(QColor(0x04, 0x04, 0x04), 0.53);
// The faint circles behind the button.
const QColor kPaleTeal(0xCF, 0xEC, 0xEA);
const QColor kLightGrey(0xE4, 0xE6, 0xE9);
const QColor kPaleGreen(0xD3, 0xEE, 0xD8);

} // namespace

HomeViewModel::Look HomeViewModel::lookOf(const QString &status)
{
    if (status == kConnecting)
        return {QStringLiteral("CONNECTING..."), kOrangeLabel,  kBusyRing,
                QStringLiteral("CONNECTING..."), kOrangeStatus, kLightGrey};
    if (status == kConnected)
        return {QStringLiteral("DISCONNECT"), kGreenButton, kGreenButton, QStringLiteral("CONNECTED"), kGreenStatus, kPaleGreen};
    if (status == kDisconnecting)
        return {QStringLiteral("DISCONNECTING..."), kOrangeLabel,  kBusyRing,
                QStringLiteral("DISCONNECTING..."), kOrangeStatus, kLightGrey};
    if (status == kError)
        return {QStringLiteral("CONNECT"), kRed, kIdleRing, QStringLiteral("DISCONNECT"), kGreenStatus, kPaleGreen};
    // "Disconnected", and anything the provider never sets.
    return {QStringLiteral("CONNECT"), kRed, kIdleRing, QStringLiteral("DISCONNECT"), kRed, kPaleTeal};
}

HomeViewModel::HomeViewModel(QObject *parent)
    : QObject(parent), m_provider(AppScope::instance().mainProvider()), m_look(lookOf(m_status))
{
    connect(m_provider, &MainProvider::serversChanged, this, &HomeViewModel::readSelection);
    connect(m_provider, &MainProvider::selectionChanged, this, &HomeViewModel::readSelection);
    connect(Notices::instance(), &Notices::connectionFailureChanged, this, &HomeViewModel::failureLineChanged);
    connect(m_provider->vpnProvider(), &VpnProvider::changed, this, [this] {
        if (m_provider->vpnProvider()->stillTrying() != m_stillTrying) {
            m_stillTrying = !m_stillTrying;
            emit failureLineChanged();
        }
    });
    connect(PortalWatch::instance(), &PortalWatch::changed, this, &HomeViewModel::portalChanged);
    readSelection();
}

QString HomeViewModel::buttonAccessibleName() const
{
    return m_status == kDisconnected ? QStringLiteral("Connect") : QStringLiteral("Disconnect");
}

void HomeViewModel::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    const bool connectedNow = status == kConnected && m_status != kConnected;
    // From "Connected" to "Connecting" with no connect of ours under way: the tunnel service is
    // bringing a broken tunnel back. The connection goes on, and so does its timer.
    if (status == kConnecting)
        m_reconnecting = m_status == kConnected ? !m_provider->isConnecting() : m_reconnecting;
    else
        m_reconnecting = false;
    const bool wasConnecting = m_status == kConnecting;
    m_status = status;
    m_look = lookOf(status);
    emit statusChanged();
    PortalWatch::instance()->setStatus(status);
    if (m_stillTrying && wasConnecting != (status == kConnecting))
        emit failureLineChanged();
    // The address shown beside the speed figures is the one the tunnel gives, not the one from
    // before it: look it up again once the connection is up. Queued, because the provider drops
    // its open connections right after announcing the change, and with them a request begun now.
    if (connectedNow) {
        QMetaObject::invokeMethod(this, [provider = QPointer<MainProvider>(m_provider)] {
            if (provider)
                provider->getPublicIp();
        }, Qt::QueuedConnection);
    }
}

bool HomeViewModel::showsTimer() const
{
    return m_status == kConnected || m_reconnecting;
}

bool HomeViewModel::showsTelemetry() const
{
    return m_status == kConnected || m_status == kDisconnecting;
}

bool HomeViewModel::showsBackdrop() const
{
    return m_status == kDisconnected || m_status == kConnecting;
}

bool HomeViewModel::isBusy() const
{
    return m_status == kConnecting || m_status == kDisconnecting;
}

void HomeViewModel::readSelection()
{
    // Stored indices that do not fit the catalogue (an older catalogue) count as no selection.
    bool fits = false;
    QString text;
    QString flag;
    QString domain;
    const QList<Server> &all = m_provider->servers().servers;
    const int serverIndex = m_provider->selectedServerIndex();
    const int subServerIndex = m_provider->selectedSubServerIndex();
    if (serverIndex >= 0 && serverIndex < all.size()) {
        const Server &server = all[serverIndex];
        if (subServerIndex >= 0 && subServerIndex < server.subServers().size()) {
            const SubServer &subServer = server.subServers()[subServerIndex];
            fits = true;
            text = server.name() + QStringLiteral(". ") + subServer.name();
            flag = server.image();
            domain = subServer.vpsServer().domain();
        }
    }
    m_nodeDomain = domain;
    if (fits == m_hasSelection && text == m_locationText && flag == m_flagUrl)
        return;
    m_hasSelection = fits;
    m_locationText = text;
    m_flagUrl = flag;
    emit selectionChanged();
}

void HomeViewModel::start()
{
    m_provider->init(); // not waited for; it lives as long as the process
    getLoginStatus();
}

void HomeViewModel::getLoginStatus()
{
    refreshSignedIn(this, &m_isLoggedIn, [this] { emit isLoggedInChanged(); });
}

QString HomeViewModel::failureLine() const
{
    if (m_status == kConnecting && m_stillTrying)
        return QStringLiteral("No connection to the server: still trying");
    return Notices::instance()->connectionFailure();
}

namespace {

// The sign-in card's state name and words, by the watch's state.
std::pair<QString, QString> portalWords(PortalWatch::State state)
{
    switch (state) {
    case PortalWatch::State::Notice:
        return {QStringLiteral("notice"), QStringLiteral("This network wants you to sign in on its web page before it connects.")};
    case PortalWatch::State::Window:
        return {QStringLiteral("window"),
                QStringLiteral("Open any web page in your browser to sign in. The VPN connects once you are through.")};
    case PortalWatch::State::None:
        break;
    }
    return {};
}

} // namespace

QString HomeViewModel::portalState() const
{
    return portalWords(PortalWatch::instance()->state()).first;
}

QString HomeViewModel::portalText() const
{
    return portalWords(PortalWatch::instance()->state()).second;
}

QString HomeViewModel::portalCountdown() const
{
    if (PortalWatch::instance()->state() != PortalWatch::State::Window)
        return {};
    const int left = PortalWatch::instance()->secondsLeft();
    return QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
}

void HomeViewModel::signInToNetwork()
{
    PortalWatch::instance()->openWindow();
}

void HomeViewModel::endSignIn()
{
    PortalWatch::instance()->closeWindow();
}

void HomeViewModel::mainButtonAction()
{
    Notices::instance()->clearConnectionFailure(); // read by now; this tap starts anew
    if (m_status != kDisconnected) {
        // Also while connecting, disconnecting or after an error: the user confirms or cancels.
        m_provider->disconnectWireguard(this);
        return;
    }
    if (!m_provider->hasServers()) {
        m_provider->showCustomSnackBar(QStringLiteral("No Servers Available"),
                                       QStringLiteral("Please wait while we fetch available servers."));
        return;
    }
    if (m_provider->isConnecting())
        return; // a connect is being prepared and the status has not caught up yet: one is enough
    if (!m_hasSelection) {
        debugLog(QStringLiteral("⚠️ The stored selection does not fit the catalogue; opening the server list"));
        navigator()->push(QStringLiteral("ServerListScreen"));
        return;
    }
    m_provider->connectToWireguard(m_nodeDomain);
}

void HomeViewModel::openServerList()
{
    Notices::instance()->clearConnectionFailure();
    debugLog(QStringLiteral("Server selected"));
    navigator()->push(QStringLiteral("ServerListScreen"));
}

void HomeViewModel::signOut()
{
    if (m_signingOut)
        return; // one sign-out at a time; the first replaces this screen
    m_signingOut = true;
    QPointer<HomeViewModel> self(this);
    m_provider->signOut().then([self](bool signedOut) {
        if (self && !signedOut)
            self->m_signingOut = false; // nothing changed: the user may try again
    });
}

} // namespace lumivane
