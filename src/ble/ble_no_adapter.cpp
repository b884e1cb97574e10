// This platform has no Bluetooth LE adapter that the program can use: the link
// answers `available` with false, a scan fails with the usual text, and a
// connection attempt reports that no adapter is there.
#include "ble/ble_manager.h"

namespace {

class NoAdapterBle : public BleManager {
public:
    bool available() override { return false; }
    std::vector<BleDevice> scan(std::string& error) override {
        error = "Could not start a Bluetooth scan. Make sure Bluetooth is turned on.";
        return {};
    }
    bool connect(const std::string&, SampleCallback, StatusCallback onStatus) override {
        if (onStatus) onStatus("Bluetooth is not available on this computer.");
        return true;
    }
    void stop() override {}
};

}  // namespace

BleManager* createBleManager() {
    static NoAdapterBle link;
    return &link;
}
