#pragma once
// A simulated Bluetooth radio behind the platform layer, for demonstrations
// and tests. In range are three devices:
// - a chest strap advertising "Polar H10 A1B2C3D4" (its first advertisement
//   of each round carries no name, the scan response does) with the PMD
//   service: the control point answers the settings request by
//   notification, and after the start command the data characteristic
//   notifies one ECG frame of 73 samples every 73/130 s, from the built-in
//   recording (ble_sim_ecg.h) played in a loop;
// - a named device that is not a strap ("Desk Lamp");
// - a device that never sends a name.
//
// Tests choose faults (SimFaults), compress time (setTimeScale divides every
// duration of the radio, the link's waits included), pause any blocking
// operation (setBlockingHook), drop and restore the strap's link and inject
// data frames of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ble/ble_platform.h"

// The first four answer with the GATT status of the same value; Throw fails the query.
enum class SimDiscovery { Success = 0, Unreachable = 1, ProtocolError = 2, AccessDenied = 3, Throw = 4 };

struct SimFaults {
    bool noDevice = false;                // no device object for the strap's address
    bool sessionFails = false;            // no GATT session can be opened
    std::vector<SimDiscovery> discovery;  // answer to the k-th PMD service query of a device object; Success beyond
    bool noControlPoint = false;
    bool noDataCharacteristic = false;
    bool silentControlPoint = false;      // the settings request is never answered
    bool dataNotifyThrows = false;        // enabling data notifications fails
    bool commandWriteThrows = false;      // every control point write fails
    int dropAfterFrames = -1;             // the strap's link drops after this many frames (-1: never)
    // Before every ECG frame, one malformed frame (in turn: 9 bytes, foreign
    // measurement type, foreign frame type, header only), and every ECG frame
    // gets 1 or 2 stray bytes at its end. The ECG itself stays whole.
    bool badFrames = false;
    // Every radio operation, and a thread's first call into the radio, takes
    // this long, as over the air; it makes each step of a connection last.
    int latencyMs = 0;
};

// Reads faults from comma-separated switches, as in "drop-after=6,bad-frames":
//   no-device, no-session, no-control-point, no-data, silent-control-point,
//   bad-frames, drop-after=SECONDS (of streaming, in whole frames),
//   latency=MS, discovery=ANSWER/ANSWER/... (one per service query:
//   success, unreachable, protocol-error, access-denied, throw).
// On a switch it cannot read, `error` names it and the rest is still read.
SimFaults parseSimFaults(const std::string& text, std::string& error);

struct SimAdvertisement {
    blePlatform::Address address = 0;
    std::string localName;  // empty: an advertisement without a name
};

struct SimWorld;

class SimRadio : public blePlatform::Platform {
public:
    static constexpr blePlatform::Address strapAddress = 0xE42F1AB2C3D4;    // E4:2F:1A:B2:C3:D4
    static constexpr blePlatform::Address lampAddress = 0x3C71BF102030;     // 3C:71:BF:10:20:30
    static constexpr blePlatform::Address namelessAddress = 0x7A1122334455; // 7A:11:22:33:44:55

    SimRadio();
    ~SimRadio() override;  // shuts down
    SimRadio(const SimRadio&) = delete;
    SimRadio& operator=(const SimRadio&) = delete;

    void setFaults(const SimFaults& faults);
    void setTimeScale(double scale);  // 1 = real time
    // The advertisements sent while a watcher runs, one every 50 ms in turn,
    // over and over, or only once from each start when `repeat` is false.
    void setAdvertisements(std::vector<SimAdvertisement> adverts, bool repeat = true);
    // Called on the calling thread at the start of every blocking operation
    // ("deviceFromAddress", "sessionForDevice", "servicesForUuid",
    // "allServices", "characteristicsForUuid", "writeClientConfiguration",
    // "writeWithResponse", "sleep <ms>"), with no lock of the radio held.
    void setBlockingHook(std::function<void(const std::string& step)> hook);

    void dropLink();     // the strap goes out of range
    void restoreLink();  // and comes back (it does not resume measuring)
    // Notifies `value` on the strap's data characteristic now.
    void notifyData(const blePlatform::Bytes& value);

    // Everything written to the control point, in order.
    std::vector<blePlatform::Bytes> controlPointWrites();
    int framesSent();
    bool strapConnected();
    int openDeviceObjects();  // strap device objects not yet closed
    int dataHandlers();       // handlers registered on the data characteristic

    // Stops the radio's threads; no handler runs after it returns.
    void shutdown();

    // Platform.
    void prepareThread() override;
    bool defaultAdapterPresent() override { return true; }
    blePlatform::WatcherRef createWatcher() override;
    blePlatform::DeviceRef deviceFromAddress(blePlatform::Address address) override;
    blePlatform::SessionRef sessionForDevice(const std::string& deviceId) override;
    void sleepFor(std::chrono::milliseconds duration) override;

private:
    std::shared_ptr<SimWorld> world;
};
