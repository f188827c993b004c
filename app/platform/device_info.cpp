/*
 * Hands out one process-wide device information object: the test's own while one is installed,
 * else the platform's, created on first need.
 */
#include "app/platform/device_info.h"

namespace lumivane {
namespace {

DeviceInfo *&installed()
{
    static DeviceInfo *info = nullptr;
    return info;
}

} // namespace

DeviceInfo &deviceInfo()
{
    if (installed())
        return *installed();
    static const std::unique_ptr<DeviceInfo> platform = createPlatformDeviceInfo();
    return *platform;
}

void setDeviceInfoForTesting(DeviceInfo *info)
{
    installed() = info;
}

} // namespace lumivane
