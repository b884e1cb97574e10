#pragma once
// The platform layer on BlueZ, the Linux Bluetooth service, over D-Bus.
// The program reaches it through makeSystemPlatform (ble_platform.h); tests
// make one on a bus of their own with short time limits.
#include <chrono>
#include <memory>
#include <string>

#include "ble/ble_platform.h"

namespace blePlatform {

// Every wait on BlueZ is bounded, so that a stuck or vanished bluetoothd
// never hangs the link.
struct BluezLimits {
    std::chrono::milliseconds call{5000};               // any method call
    std::chrono::milliseconds probe{3000};              // an adapter check
    std::chrono::milliseconds connect{10000};           // Device1.Connect
    std::chrono::milliseconds servicesResolved{10000};  // until the device's services are known
    std::chrono::milliseconds discover{10000};          // discovering a device BlueZ has forgotten
};

// BlueZ on the bus at `busAddress`, or on the system bus when it is empty.
// Opens the bus lazily, on the first call that needs it, and again after
// the connection was lost.
std::shared_ptr<Platform> makeBluezPlatform(const std::string& busAddress, BluezLimits limits = {});

}  // namespace blePlatform
