#pragma once

#include "app/core/snack_bar.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace lumivane {

// This device as a client on a VPS node, and its WireGuard configuration from the node, with a
// built-in fallback when a node answers without one. It keeps nothing between calls but why the
// last configuration request failed.
class Provisioning : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks the node at `nodeBaseUrl` ("http://<domain>:5000") to create this device's client.
    // True when the request was answered with JSON, whatever its status; false when "name" or
    // "pass" is not stored or the request failed.
    QCoro::Task<bool> pleaseRegisterUserInVPS(QString nodeBaseUrl);
    // This user's WireGuard configuration from the node at `nodeDomain` (a bare host name). When
    // the node answers 200 without a usable one, the fallback for that node, which is also
    // stored. Nothing when the node cannot be asked or answers another status.
    QCoro::Task<std::optional<QString>> getSelectedWireguardVPNConfig(QString nodeDomain);
    // The fallback configuration for `server`; empty (and logged) when the endpoint host taken
    // from `server` is not a plain host name or the fallback keys are not set.
    static QString generateStaticWireGuardConfig(const QString &server);

    // Why the last `getSelectedWireguardVPNConfig` gave nothing from the node; Report when it did.
    const Notice &configurationFailure() const { return m_configurationFailure; }

private:
    void failConfiguration(Notice notice);

    Notice m_configurationFailure;
};

} // namespace lumivane
