#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace lumivane {

// Reading the device information failed; the message says what could not be read and why.
class DeviceInfoError : public std::runtime_error
{
public:
    explicit DeviceInfoError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// What the account side tells the backend about this machine. One implementation per platform,
// chosen once per process; tests install their own.
class DeviceInfo
{
public:
    virtual ~DeviceInfo() = default;

    // The machine identifier, or nothing with `error` set when it cannot be read. A machine that
    // simply has no identifier answers empty text.
    virtual std::optional<QString> deviceIdentifier(QString *error) const = 0;

    // The computer's fully qualified host name; empty text when it cannot be found.
    virtual QCoro::Task<QString> computerName() const = 0;
};

// The device information of this platform.
DeviceInfo &deviceInfo();
// Tests replace it; nullptr brings back the platform's own. The caller keeps ownership.
void setDeviceInfoForTesting(DeviceInfo *info);

// The platform's implementation. `machineIdFile` replaces where the identifier is read from
// (tests); empty means the system's own.
std::unique_ptr<DeviceInfo> createPlatformDeviceInfo(const QString &machineIdFile = {});

} // namespace lumivane
