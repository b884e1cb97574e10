#pragma once
// The platform layer on the Windows Runtime Bluetooth LE API (Windows only).
// Every asynchronous operation is waited for at most ZQW_BLE_WAIT_MS
// milliseconds (15000 when unset), then cancelled and thrown as PlatformError.
#include <memory>

#include "ble/ble_platform.h"

namespace blePlatform {

// The layer when the system's Bluetooth classes can be activated and a
// default adapter answers; null otherwise, with the reason in the log.
std::shared_ptr<Platform> makeWinrtPlatform();

}  // namespace blePlatform
