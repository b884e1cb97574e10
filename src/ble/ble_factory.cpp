// The process's one link object, on the radio that ZQW_BLE chooses:
// - unset, or the system's name for it ("bluez" on Linux, "winrt" on
//   Windows): the system's Bluetooth service (BlueZ is asked afresh at
//   every adapter check; the Windows Runtime classes are checked once, here),
//   otherwise none;
// - "sim": the simulated radio (a virtual chest strap, for demonstrations
//   and tests), with the faults named in ZQW_BLE_SIM_FAULTS;
// - "none": no adapter;
// - anything else: a line on standard error, then no adapter.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ble/ble_sim_radio.h"
#include "ble/win_ble.h"

namespace {

std::shared_ptr<blePlatform::Platform> simulatedRadio() {
    auto radio = std::make_shared<SimRadio>();
    const char* faultText = std::getenv("ZQW_BLE_SIM_FAULTS");
    std::string error;
    radio->setFaults(parseSimFaults(faultText ? faultText : "", error));
    if (!error.empty()) std::fprintf(stderr, "[ble] unknown ZQW_BLE_SIM_FAULTS switch: %s\n", error.c_str());
    return radio;
}

std::shared_ptr<blePlatform::Platform> chooseBlePlatform() {
    const char* value = std::getenv("ZQW_BLE");
    const std::string systemName = blePlatform::systemPlatformName();
    const std::string choice = value ? value : systemName;
    if (choice == "sim") return simulatedRadio();
    if (choice == systemName) {
        std::shared_ptr<blePlatform::Platform> system = blePlatform::makeSystemPlatform();
        if (system) return system;
    } else if (choice != "none") {
        std::fprintf(stderr, "[ble] unknown ZQW_BLE value \"%s\" (%s, sim or none): no Bluetooth adapter\n",
                     choice.c_str(), systemName.c_str());
    }
    return blePlatform::makeNoAdapterPlatform();
}

}  // namespace

BleManager* createBleManager() {
    std::shared_ptr<blePlatform::Platform> platform = chooseBlePlatform();
    // Lives until the process ends, like the Engine that holds it.
    static WinBle* link = new WinBle(platform);
    std::thread(bleWarmUp, platform).detach();
    return link;
}
