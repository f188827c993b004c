#pragma once

#include "app/core/snack_bar.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>

namespace uiengine {
class Messenger;
class MethodResult;
} // namespace uiengine

namespace lumivane {

// The tunnel service's stages, in the service's order. The application acts on connected,
// connecting, disconnecting, disconnected, noConnection and denied.
enum class TunnelStage {
    connected,
    connecting,
    disconnecting,
    disconnected,
    waitingConnection,
    authenticating,
    reconnect,
    noConnection,
    preparing,
    denied,
    exiting,
};

QString tunnelStageName(TunnelStage stage);
std::optional<TunnelStage> tunnelStageFromName(const QString &name);

// What one call on the tunnel service ended in.
struct TunnelOutcome
{
    bool ok = true;
    // Nobody answers the tunnel channel at all (no service in this process).
    bool serviceMissing = false;
    QString error = {};                            // the service's text, when !ok
    QString code = {};                             // the service's code for it, when !ok
    TunnelStage stage = TunnelStage::disconnected; // stage(): the answer
    QVariant value = {};                           // what other calls answer

    static TunnelOutcome fromResult(const uiengine::MethodResult &result);
};

// Who handles the machine's DNS and whether the tunnel's goes through it now; an empty manager
// where the service cannot tell (or does not answer).
struct TunnelDnsReport
{
    QString manager;
    bool throughTunnel = false;
};

// What the user is told about a failed call: by the service's code, never by its wording.
NoticeCause noticeCauseOf(const TunnelOutcome &outcome);

// The process's one handle on the WireGuard tunnel service, created on first use and shared by
// every caller. Each call goes through the application's messenger as it is at that moment.
class TunnelService : public QObject
{
    Q_OBJECT
public:
    using StageListener = std::function<void(TunnelStage stage)>;

    static TunnelService *instance();

    // A stage query is made twice a second by polling that does not wait for it; this limit keeps
    // queries to a service that stopped answering from piling up.
    static constexpr std::chrono::milliseconds kStageTimeLimit{2000};
    // The host's daemon client gives up on its own well before these; they only make sure that a
    // caller is never left waiting for good.
    static constexpr std::chrono::milliseconds kInitializeTimeLimit{15000};
    static constexpr std::chrono::milliseconds kStartStopTimeLimit{90000};

    QCoro::Task<TunnelOutcome> initialize(QString name);
    // Every start carries the guard settings as they are at that moment.
    QCoro::Task<TunnelOutcome> start(QString serverAddress, QString config, QString providerBundleIdentifier);
    QCoro::Task<TunnelOutcome> stop();
    QCoro::Task<TunnelOutcome> stage();
    QCoro::Task<TunnelDnsReport> dns();
    // Lets the requests for a configuration reach `nodeDomain` while the guard blocks (`open`),
    // or no longer.
    QCoro::Task<TunnelOutcome> allowProvisioning(QString nodeDomain, bool open);
    // A network that wants a page seen before it carries anything: the sign-in window opened (or
    // renewed) or closed, answering {"secondsLeft"}; and the service's look at the network,
    // answering {"networkManager", "secondsLeft", "reached", "status"} (`url`, plain http and
    // optional, is fetched outside the tunnel).
    QCoro::Task<TunnelOutcome> portalWindow(bool open);
    QCoro::Task<TunnelOutcome> checkNetwork(QString url);
    // Hands the guard settings to a tunnel that is up or being brought up.
    QCoro::Task<TunnelOutcome> setGuard(QString killSwitch, bool allowLan);
    // Applications outside the tunnel: the chosen desktop IDs (sent again before every start and
    // on every change), what is outside now, and starting a program outside. The first two answer
    // a map: "available", "reason", "apps", "scopes", "processes".
    QCoro::Task<TunnelOutcome> setExcludedApps(QStringList desktopIds);
    QCoro::Task<TunnelOutcome> exclusions();
    QCoro::Task<TunnelOutcome> launchOutside(QStringList command);

    // Hands every later stage to `listener` for as long as `owner` lives. There is one listener:
    // a tunnel has one controller at a time, and a replaced controller must not record the same
    // connection again, so the newest listener takes the place of the one before.
    QCoro::Task<TunnelOutcome> listenToStages(QObject *owner, StageListener listener);

signals:
    // What the service said about the exclusions, after each call that answers it.
    void exclusionsAnswered(const QVariantMap &state);
    // Every stage the service pushes while a listener is subscribed, whoever that listener is.
    void stagePushed(lumivane::TunnelStage stage);

private:
    struct Guard
    {
        QString killSwitch;
        bool allowLan = false;
        bool operator==(const Guard &) const = default;
    };
    static Guard guardNow();

    TunnelService() = default;
    void deliver(const QVariant &event);
    // A change of the guard settings reaches the service at once while a tunnel is wanted up; a
    // tunnel that is down gets them with its next start.
    QCoro::Task<void> followGuardSettings();
    QCoro::Task<void> sendGuard(Guard guard);

    int m_startsUnderWay = 0;

    QPointer<QObject> m_listenerOwner;
    StageListener m_listener;
    QPointer<uiengine::Messenger> m_listeningOn; // where the stage stream is subscribed
};

} // namespace lumivane
