// The process's one link object. With ZQW_BLE=sim it works on the simulated
// radio (a virtual chest strap, for demonstrations and tests), with the
// faults named in ZQW_BLE_SIM_FAULTS; otherwise on this computer's
// platform, which has no Bluetooth adapter the program can use.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ble/ble_sim_radio.h"
#include "ble/win_ble.h"

namespace {

std::shared_ptr<blePlatform::Platform> chooseBlePlatform() {
    const char* choice = std::getenv("ZQW_BLE");
    if (!choice || std::string(choice) != "sim") return blePlatform::makeNoAdapterPlatform();
    auto radio = std::make_shared<SimRadio>();
    const char* faultText = std::getenv("ZQW_BLE_SIM_FAULTS");
    std::string error;
    radio->setFaults(parseSimFaults(faultText ? faultText : "", error));
    if (!error.empty()) std::fprintf(stderr, "[ble] unknown ZQW_BLE_SIM_FAULTS switch: %s\n", error.c_str());
    return radio;
}

}  // namespace

BleManager* createBleManager() {
    std::shared_ptr<blePlatform::Platform> platform = chooseBlePlatform();
    // Lives until the process ends, like the Engine that holds it.
    static WinBle* link = new WinBle(platform);
    std::thread(bleWarmUp, platform).detach();
    return link;
}
