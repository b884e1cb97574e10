// This platform has no Bluetooth LE adapter that the program can use: there
// is no default adapter, a watcher cannot be created and no device can be
// looked up. The link turns these into its usual texts.
#include <thread>

#include "ble/ble_platform.h"

namespace blePlatform {
namespace {

class NoAdapterPlatform : public Platform {
public:
    void prepareThread() override {}
    bool defaultAdapterPresent() override { return false; }
    WatcherRef createWatcher() override { throw PlatformError("no Bluetooth adapter"); }
    DeviceRef deviceFromAddress(Address) override { throw PlatformError("no Bluetooth adapter"); }
    SessionRef sessionForDevice(const std::string&) override { return nullptr; }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<Platform> makeNoAdapterPlatform() { return std::make_shared<NoAdapterPlatform>(); }

}  // namespace blePlatform
