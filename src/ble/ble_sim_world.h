#pragma once
// Inside the simulated radio: the state of the air and of the strap, shared
// by SimRadio and the platform objects it hands out. Not for other modules.
//
// Threads: `clock` sends advertisements and ECG frames when they are due;
// `events` runs every handler. `mutex` guards all state and is never held
// while a handler or the blocking hook runs. `advertDelivery` is held while
// an advertisement handler runs, so that removing one can wait for it
// (order: `advertDelivery`, then `mutex`).
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ble/ble_event_queue.h"
#include "ble/ble_sim_radio.h"

struct SimWorld {
    using Clock = std::chrono::steady_clock;
    enum class Char { Control, Data };

    struct Watcher {
        bool running = false;
        std::map<blePlatform::EventToken, blePlatform::AdvertisementHandler> handlers;
        size_t next = 0;
        Clock::time_point due;
    };
    struct Subscription {
        int deviceObject = 0;
        blePlatform::ValueChangedHandler handler;
    };

    SimWorld();
    ~SimWorld();
    void shutdown();

    // With `mutex` held.
    Clock::duration scaled(double seconds) const;
    blePlatform::EventToken newToken() { return nextToken++; }
    bool isOpen(int deviceObject) const { return openStrapObjects.count(deviceObject) != 0; }
    void setConnectedLocked(bool connected);
    void notifyLocked(Char which, blePlatform::Bytes value);
    void dropLocked();
    void controlPointWrittenLocked(const blePlatform::Bytes& command);
    void closeObjectLocked(int deviceObject);

    // Without `mutex` held. Runs the hook, then waits out the latency of a
    // radio operation (not of a sleep).
    void blockingStep(const std::string& step, bool overTheAir = true);
    void waitLatency();

    std::mutex mutex;
    std::condition_variable wake;
    SimFaults faults;
    double timeScale = 1.0;
    std::vector<SimAdvertisement> adverts;
    bool repeatAdverts = true;
    std::function<void(const std::string&)> hook;

    std::map<int, Watcher> watchers;
    int nextWatcherId = 1;
    std::mutex advertDelivery;

    bool linkUp = true;
    bool connected = false;
    std::set<int> openStrapObjects;
    int nextDeviceObject = 1;
    std::map<int, std::map<blePlatform::EventToken, blePlatform::ConnectionStatusHandler>> statusHandlers;
    std::map<blePlatform::EventToken, Subscription> controlHandlers;
    std::map<blePlatform::EventToken, Subscription> dataHandlers;
    bool controlNotify = false;
    bool dataNotify = false;
    bool measuring = false;
    Clock::time_point nextFrame;
    uint64_t frameNumber = 0;  // frames since the measurement started
    size_t recordingAt = 0;
    int framesSent = 0;
    int badFrameTurn = 0;
    std::vector<blePlatform::Bytes> controlWrites;

private:
    void clockLoop();
    void sendFrameLocked();
    void deliverValue(Char which, const blePlatform::Bytes& value, const std::vector<blePlatform::EventToken>& tokens);
    void deliverStatus(int deviceObject, blePlatform::ConnectionStatus status);
    void deliverAdvert(int watcherId, const SimAdvertisement& advert);

    blePlatform::EventToken nextToken = 1;
    bool stopping = false;
    EventQueue events;
    std::thread clock;
};

// The platform objects of the simulated radio (ble_sim_gatt.cpp).
blePlatform::DeviceRef makeSimDevice(std::shared_ptr<SimWorld> world, blePlatform::Address address, int strapObject);
blePlatform::SessionRef makeSimSession(std::shared_ptr<SimWorld> world);
blePlatform::WatcherRef makeSimWatcher(std::shared_ptr<SimWorld> world, int watcherId);
