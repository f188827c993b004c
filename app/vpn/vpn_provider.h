#pragma once

#include <QCoroTask>
#include <QObject>

namespace lumivane {

// Mirrors the tunnel service's stage for the connection status and drives the IKEv2 path.
class VpnProvider : public QObject
{
    Q_OBJECT
public:
    explicit VpnProvider(QObject *parent = nullptr);

    QCoro::Task<void> initializeVpn();
};

} // namespace lumivane
