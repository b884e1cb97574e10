// On Windows the program has no Bluetooth service of its own to offer yet:
// the link there runs on the simulated radio or on none.
#include "ble/ble_platform.h"

namespace blePlatform {

std::shared_ptr<Platform> makeSystemPlatform() { return nullptr; }

}  // namespace blePlatform
