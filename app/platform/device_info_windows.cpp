#include "app/platform/device_info.h"

#include <windows.h>

namespace lumivane {
namespace {

struct RegistryText
{
    std::optional<QString> value;
    LSTATUS status = ERROR_SUCCESS;
};

// The 64-bit view: the identifiers live there whatever this process's bitness.
RegistryText readMachineText(const wchar_t *key, const wchar_t *name)
{
    wchar_t buffer[256];
    DWORD size = sizeof buffer;
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size);
    if (status != ERROR_SUCCESS)
        return {std::nullopt, status};
    return {QString::fromWCharArray(buffer), status};
}

QString computerNameOf(COMPUTER_NAME_FORMAT format)
{
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH * 4 + 256];
    DWORD size = DWORD(std::size(buffer));
    return GetComputerNameExW(format, buffer, &size) ? QString::fromWCharArray(buffer, int(size)) : QString();
}

class WindowsDeviceInfo final : public DeviceInfo
{
public:
    explicit WindowsDeviceInfo(QString registryKey) : m_registryKey(std::move(registryKey)) {}

    // The machine id the system's telemetry client keeps; where that client never ran (servers,
    // trimmed installations) the installation's own MachineGuid, which every Windows has.
    std::optional<QString> deviceIdentifier(QString *error) const override
    {
        if (!m_registryKey.isEmpty())
            return read(m_registryKey.toStdWString().c_str(), L"MachineId", error);
        if (const auto sqm = readMachineText(L"SOFTWARE\\Microsoft\\SQMClient", L"MachineId"); sqm.value && !sqm.value->isEmpty())
            return sqm.value;
        return read(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", error);
    }

    QCoro::Task<QString> computerName() const override
    {
        QString name = computerNameOf(ComputerNameDnsFullyQualified);
        if (name.isEmpty())
            name = computerNameOf(ComputerNameNetBIOS);
        co_return name;
    }

private:
    static std::optional<QString> read(const wchar_t *key, const wchar_t *name, QString *error)
    {
        const RegistryText text = readMachineText(key, name);
        if (text.value)
            return text.value;
        if (text.status == ERROR_FILE_NOT_FOUND)
            return QString(); // no identifier on this machine
        if (error)
            *error = QStringLiteral("cannot read HKEY_LOCAL_MACHINE\\%1\\%2 (error %3)")
                         .arg(QString::fromWCharArray(key), QString::fromWCharArray(name))
                         .arg(text.status);
        return std::nullopt;
    }

    QString m_registryKey;
};

} // namespace

// `machineIdFile` names, for tests, a key under HKEY_LOCAL_MACHINE whose "MachineId" is read instead.
std::unique_ptr<DeviceInfo> createPlatformDeviceInfo(const QString &machineIdFile)
{
    return std::make_unique<WindowsDeviceInfo>(machineIdFile);
}

} // namespace lumivane
