// On Linux the system's Bluetooth service is BlueZ (ble_platform_bluez_linux.cpp).
#include "ble/ble_platform.h"

namespace blePlatform {

const char* systemPlatformName() { return "bluez"; }

}  // namespace blePlatform
