#pragma once

#include "app/vpn/tunnel_service.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace lumivane {

// What a tunnel controller last learned. Immutable: every change makes a new one.
class WireguardState
{
public:
    static WireguardState initial() { return {}; }

    // A given value replaces its field, an absent one keeps it; a field is never cleared here.
    WireguardState copyWith(std::optional<TunnelStage> stage = std::nullopt,
                            std::optional<QString> connectedServer = std::nullopt,
                            std::optional<QString> errorMessage = std::nullopt) const;

    TunnelStage stage() const { return m_stage; }
    const QString &connectedServer() const { return m_connectedServer; }
    const QString &errorMessage() const { return m_errorMessage; }

private:
    TunnelStage m_stage = TunnelStage::disconnected;
    QString m_connectedServer;
    QString m_errorMessage;
};

// Drives the tunnel service for one start or one stop. None of its operations fails towards the
// caller: failures end in its state and in log lines. Its stage listener lives as long as the
// object does, and only while it is the newest controller (see TunnelService::listenToStages).
class WireguardNotifier : public QObject
{
    Q_OBJECT
public:
    // The tunnel interface and the provider identifier passed on every start.
    static constexpr auto kInterfaceName = "wg0";
    static constexpr auto kProviderBundleIdentifier = "com.tarnwell.vpnapp.WGExtension";
    static constexpr int kHistoryLimit = 10;

    // Starts `initialize` at once without waiting for it. The document store must be open.
    explicit WireguardNotifier(QObject *parent = nullptr);

    const WireguardState &state() const { return m_state; }
    // Why the last start or stop failed in the end; none when it succeeded.
    const std::optional<TunnelOutcome> &failure() const { return m_failure; }

    QCoro::Task<void> initialize();
    QCoro::Task<void> startVPN(QString address, QString server, QString config, bool isReconnect = false);
    QCoro::Task<void> disconnect();

    // The pause inside the forced stop cycle, between its start and its second stop.
    static constexpr std::chrono::milliseconds kForcedCyclePause{500};

signals:
    void changed();

private:
    void setState(WireguardState state);
    void onStage(TunnelStage stage);
    QCoro::Task<void> _saveConnectionToHistory(QString server);

    TunnelService *m_tunnelService;
    WireguardState m_state;
    std::optional<TunnelOutcome> m_failure;
};

} // namespace lumivane
