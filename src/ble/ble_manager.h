#pragma once
// The Bluetooth LE link as the rest of the program sees it.
#include <functional>
#include <string>
#include <vector>

struct BleDevice {
    std::string name;     // advertised local name, UTF-8, never empty
    std::string address;  // "AA:BB:CC:DD:EE:FF", most significant byte first
};

// One batch of decoded ECG samples in raw strap units (microvolts).
using SampleCallback = std::function<void(const std::vector<double>&)>;
// One status text for the user.
using StatusCallback = std::function<void(const std::string&)>;

class BleManager {
public:
    virtual ~BleManager() {}
    virtual bool available() = 0;
    // 10-second scan for named devices. Sets `error` on failure or when nothing was found.
    virtual std::vector<BleDevice> scan(std::string& error) = 0;
    // Starts connecting in the background and returns at once.
    virtual bool connect(const std::string& address, SampleCallback onSamples, StatusCallback onStatus) = 0;
    // Ends the link; afterwards neither callback of that session is called again.
    virtual void stop() = 0;
};

// Creates the process's one link object. Called once, at start-up.
BleManager* createBleManager();
