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
// then the Engine mutex taken inside the callbacks. `releaseMutex` and
// `threadsMutex` are taken alone.
//
// `stop` does not wait for the radio: it moves the link's objects to the
// releaser thread, which closes them (ending notifications and the
// connection, each step within the platform's own limits). A connection
// procedure waits until every release posted before it has finished, so
// that an old link's disconnection never lands on the new connection.
//
// A connection procedure belongs to one link id. Once `stop` or a newer
// `connect` has moved the callback slots on, the procedure is superseded:
// it checks after every blocking step and then ends without storing its
// objects, enabling notifications, writing commands or reporting anything.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble_event_queue.h"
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
    // Waits until every connection thread has ended and every link let go
    // by `stop` is released; false on time-out. Whoever destroys a WinBle
    // must call it after `stop`.
    bool waitForConnectThreads(std::chrono::milliseconds timeout);

private:
    // What one connection procedure has seen of its strap, shared with its handlers.
    struct LinkWatch {
        std::atomic<bool> frameSeen{false};  // an ECG frame was delivered
        // The strap's service was found over this procedure's connection:
        // from then on a disconnection is a drop. Before it, one is part of
        // connecting (or the late news of an earlier link let go), and the
        // attempts report it in their own way.
        std::atomic<bool> connected{false};
        std::atomic<bool> dropped{false};  // the connection is lost and "Disconnected." was shown
    };
    using LinkWatchRef = std::shared_ptr<LinkWatch>;

    void enterMta() { platform->prepareThread(); }
    void connectWorker(std::string address, uint64_t linkId);
    void connectAndStream(std::string address, uint64_t linkId);
    bool superseded(uint64_t linkId) const;
    // Moves the link's objects out (after removing the data handler) into
    // a job that closes and releases them.
    std::function<void()> takeLinkLocked();
    // Runs `release` on the releaser thread, counted until it is done.
    void releaseInBackground(std::function<void()> release);
    // Waits until no release is pending; false when superseded meanwhile.
    bool waitForReleases(uint64_t linkId);
    // A write the strap answered with other than Success: reports the refusal
    // (unless the link dropped, which "Disconnected." has told) and answers true.
    bool refused(blePlatform::GattStatus status, const char* what, const blePlatform::DeviceRef& found, uint64_t linkId,
                 const LinkWatch& watch);
    static bool connectionLost(const blePlatform::DeviceRef& found, const LinkWatch& watch);
    // Watches for the first ECG frame after the start command.
    void awaitFirstFrame(uint64_t linkId, const LinkWatch& watch);
    void onConnectionStatusChanged(blePlatform::ConnectionStatus status, uint64_t linkId, LinkWatch& watch);
    void onEcgData(const blePlatform::Bytes& value, uint64_t linkId, LinkWatch& watch);
    void onControlPointValue(uint64_t linkId);
    blePlatform::GattStatus writeCharacteristic(const blePlatform::CharacteristicRef& characteristic, const uint8_t* bytes,
                                                size_t count);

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

    std::mutex releaseMutex;  // guards `releasesPending`
    std::condition_variable releasesDone;
    int releasesPending = 0;
    // Declared last: destroyed (and joined) before the counters its jobs touch.
    EventQueue releaser;
};

// Body of the detached warm-up thread started with the link: wakes the
// adapter and the advertisement watcher once, then logs.
void bleWarmUp(std::shared_ptr<blePlatform::Platform> platform);
