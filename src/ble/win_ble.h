#pragma once
// The Bluetooth LE link to the chest strap, built on the platform layer
// alone: adapter check, 10-second scan for named devices, the connection
// procedure that starts the strap's ECG stream, and stop.
//
// Threads: `scan`, `connect` and `stop` run on their callers' threads and
// hold `mutex` throughout. Each `connect` starts one connection thread,
// detached by the next `connect` or by `stop` and never joined. Platform
// threads run the notification and connection-status handlers.
//
// Lock order: `mutex`, then the callback slots' mutex (ble_callbacks.h),
// then the Engine mutex taken inside the callbacks.
//
// A connection procedure belongs to one link id. Once `stop` or a newer
// `connect` has moved the callback slots on, the procedure is superseded:
// it checks after every blocking step and then ends without storing its
// objects, enabling notifications, writing commands or reporting anything.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble_manager.h"
#include "ble/ble_platform.h"

class WinBle : public BleManager {
public:
    explicit WinBle(std::shared_ptr<blePlatform::Platform> platform);
    // Never reached in the program; a connection thread that was never
    // detached ends the process, as for any destroyed joinable thread.
    ~WinBle() override = default;

    bool available() override;
    std::vector<BleDevice> scan(std::string& error) override;
    bool connect(const std::string& address, SampleCallback onSamples, StatusCallback onStatus) override;
    void stop() override;

    // True while a connection procedure's objects are held (until `stop`).
    bool hasLink();
    bool isStreaming() const { return streaming.load(); }
    // Waits until every connection thread has ended; false on time-out.
    // Whoever destroys a WinBle must call it after `stop`.
    bool waitForConnectThreads(std::chrono::milliseconds timeout);

private:
    void enterMta() { platform->prepareThread(); }
    void connectWorker(std::string address, uint64_t linkId);
    void connectAndStream(std::string address, uint64_t linkId);
    bool superseded(uint64_t linkId) const;
    void releaseLinkLocked();
    void onConnectionStatusChanged(blePlatform::ConnectionStatus status, uint64_t linkId);
    void onEcgData(const blePlatform::Bytes& value, uint64_t linkId);
    void onControlPointValue(uint64_t linkId);
    void writeCharacteristic(const blePlatform::CharacteristicRef& characteristic, const uint8_t* bytes, size_t count);

    const std::shared_ptr<blePlatform::Platform> platform;

    std::mutex mutex;  // held for the whole of scan, connect and stop
    blePlatform::DeviceRef device;
    blePlatform::SessionRef session;
    blePlatform::ServiceRef service;
    blePlatform::CharacteristicRef controlChar;
    blePlatform::CharacteristicRef dataChar;
    blePlatform::EventToken dataToken = 0;
    std::thread worker;
    // True from the ECG start command until `stop` or the next `connect`;
    // written with the callback slots' mutex held.
    std::atomic<bool> streaming{false};
    std::atomic<bool> controlAnswered{false};

    // Counts running connection threads, so that an owner can outlive them.
    std::mutex threadsMutex;
    std::condition_variable threadsDone;
    int runningThreads = 0;
};

// Body of the detached warm-up thread started with the link: wakes the
// adapter and the advertisement watcher once, then logs.
void bleWarmUp(std::shared_ptr<blePlatform::Platform> platform);
