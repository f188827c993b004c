#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

namespace lumivane {

// Client of the native VPN service that brings IKEv2 connections up and down. No host service
// answers its channel today, so on a normal run every call fails and answers false.
class IKEv2Engine
{
public:
    static constexpr auto kChannel = "ccom.app.lumivane.vpn/vpn";
    static constexpr auto kConnectionName = "Lumivane VPN";
    // A native service that stops answering must not hold a connect or disconnect forever.
    static constexpr std::chrono::milliseconds kCallTimeLimit{60000};

    IKEv2Engine();

    // True when the service accepted the call; false, with lastFailure() set, when it did not.
    // Neither ever fails itself. The password travels in the call's arguments and nowhere else.
    QCoro::Task<bool> connect(QString password, QString serverAddress, QString username);
    QCoro::Task<bool> disconnect();

    // Text of the last failure; empty when none happened since the last connect began.
    QString lastFailure() const { return *m_failure; }

private:
    // Shared with calls in flight, so that a call ending after the engine is gone touches nothing freed.
    std::shared_ptr<QString> m_failure;
};

} // namespace lumivane
