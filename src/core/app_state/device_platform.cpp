#include "core/app_state/device_platform.h"

namespace zelvon {

const DevicePlatform& runningPlatform() {
    static const LinuxDevicePlatform platform;
    return platform;
}

} // namespace zelvon
