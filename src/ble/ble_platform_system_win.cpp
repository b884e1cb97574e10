// On Windows the system's Bluetooth service is the Windows Runtime's.
#include "ble/ble_platform_winrt.h"

namespace blePlatform {

std::shared_ptr<Platform> makeSystemPlatform() { return makeWinrtPlatform(); }

const char* systemPlatformName() { return "winrt"; }

}  // namespace blePlatform
