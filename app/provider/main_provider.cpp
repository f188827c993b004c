/*
 * Builds the feature objects behind the screens' single provider, wires them together and runs the
 * start-up sequence. Connection is handed the catalogue, provisioning and telemetry objects, while
 * telemetry asks back through a callback whether a connection is up. Changes travel outward as
 * signal-to-signal connections, so a feature's signal re-emits as the provider's own.
 */
#include "app/provider/main_provider.h"

#include "app/core/owner_guard.h"
#include "app/core/snack_bar.h"
#include "app/shell/notices.h"
#include "app/vpn/vpn_provider.h"

namespace lumivane {

// Members initialise in the header's declaration order, so m_connection must stay declared after
// the three pointers it receives.
MainProvider::MainProvider(QObject *parent)
    : QObject(parent),
      m_catalogue(new Catalogue(this)),
      m_provisioning(new Provisioning(this)),
      m_telemetry(new Telemetry([this] { return m_connection->isConnected(); },
                                this)), // asked only by sampling, after m_connection is made
      m_connection(new Connection(m_catalogue, m_provisioning, m_telemetry, this)),
      m_account(new UserAccount(this))
{
    Notices::instance(); // failures raised from here on reach the screen
    connect(m_catalogue, &Catalogue::serversChanged, this, &MainProvider::serversChanged);
    connect(m_catalogue, &Catalogue::selectionChanged, this, &MainProvider::selectionChanged);
    connect(m_telemetry, &Telemetry::speedChanged, this, &MainProvider::speedChanged);
    connect(m_telemetry, &Telemetry::publicIpChanged, this, &MainProvider::publicIpChanged);
    connect(m_connection, &Connection::connectionStatusChanged, this, &MainProvider::connectionStatusChanged);
    connect(m_connection, &Connection::isConnectingChanged, this, &MainProvider::isConnectingChanged);
    connect(m_account, &UserAccount::userDataChanged, this, &MainProvider::userDataChanged);
    // Each `announced` feeds the general `changed()`, separately from the specific signals above
    // that drive the property bindings.
    connect(m_catalogue, &Catalogue::announced, this, &MainProvider::changed);
    connect(m_telemetry, &Telemetry::announced, this, &MainProvider::changed);
    connect(m_connection, &Connection::announced, this, &MainProvider::changed);
    connect(m_account, &UserAccount::announced, this, &MainProvider::changed);
}

MainProvider::~MainProvider() = default;

void MainProvider::showCustomSnackBar(const QString &title, const QString &message)
{
    showCustomSnackBar(title, message, NoticeCause::Failure);
}

// An exact "Success" title overrides `cause`: ("Success", text, Failure) is raised as Report.
void MainProvider::showCustomSnackBar(const QString &title, const QString &message, NoticeCause cause)
{
    // A success shows on screen anyway; only failures need the bar.
    raiseNotice({title, message, title == QLatin1String("Success") ? NoticeCause::Report : cause});
}

QCoro::Task<void> MainProvider::init()
{
    // The provider may be destroyed while a co_await is suspended, so `owner` is checked before
    // members are used again; nothing follows the last await.
    const OwnerGuard owner(this);
    co_await vpnProvider()->initializeVpn();
    if (owner.gone())
        co_return;
    startGettingStage();
    startSpeedMonitoring();
    co_await getDeviceID();
    if (owner.gone())
        co_return;
    co_await getPublicIp();
}

// A null provider passes a null telemetry pointer on instead of being dereferenced.
SpeedStream::SpeedStream(MainProvider *provider, std::chrono::milliseconds period, QObject *parent)
    : SpeedStream(provider ? provider->telemetry() : nullptr, period, parent)
{}

} // namespace lumivane
