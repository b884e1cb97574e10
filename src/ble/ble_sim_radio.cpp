// The simulated radio: its clock (advertisements, ECG frames), the strap's
// answers to control point commands, and the controls that tests use.
#include "ble/ble_sim_radio.h"

#include <algorithm>

#include "ble/ble_sim_ecg.h"
#include "ble/ble_sim_world.h"
#include "ble/pmd_protocol.h"

using namespace blePlatform;

namespace {

constexpr double advertInterval = 0.05;              // seconds between advertisements
constexpr int samplesPerFrame = 73;
// 73 / 130 is about 0.5615 s, so frames follow each other at the pace at which their samples would
// be measured.
constexpr double frameInterval = samplesPerFrame / 130.0;  // seconds between ECG frames

std::vector<SimAdvertisement> defaultAdvertisements() {
    return {
        {SimRadio::strapAddress, ""},  // the strap's advertisement carries no name ...
        {SimRadio::strapAddress, "Polar H10 A1B2C3D4"},  // ... its scan response does
        {SimRadio::namelessAddress, ""},
        {SimRadio::lampAddress, "Desk Lamp"},
        {SimRadio::lampAddress, ""},
    };
}

// The malformed frames sent in turn when SimFaults::badFrames is set.
Bytes malformedFrame(int turn) {
    Bytes frame = encodeEcgFrame(0, {1000, 2000, 3000});
    switch (turn % 4) {
        case 0: frame.resize(9); break;  // shorter than a header
        case 1: frame[0] = 0x01; break;  // another measurement type
        case 2: frame[9] = 0x01; break;  // another frame type
        default: frame.resize(pmdFrameHeaderBytes); break;  // a header without samples
    }
    return frame;
}

}  // namespace

// The clock thread starts inside the initializer list. Members are built in declaration order and
// `clock` is declared last, so everything clockLoop touches exists before it runs; keep it last.
SimWorld::SimWorld() : adverts(defaultAdvertisements()), clock(&SimWorld::clockLoop, this) {}

SimWorld::~SimWorld() { shutdown(); }

// The order matters. `stopping` is set under `mutex`, so clockLoop cannot miss the wake-up between
// its test and its wait, and the lock is released before the join because the clock needs it to
// leave that wait. The event queue stops last, when the clock can no longer post to it.
void SimWorld::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        wake.notify_all();
    }
    if (clock.joinable()) clock.join();
    events.shutdown();
}

SimWorld::Clock::duration SimWorld::scaled(double seconds) const {
    // With a time scale of 10, 0.05 s becomes 5 ms. The divisor stays positive because
    // setTimeScale replaces other values by 1.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / timeScale));
}

void SimWorld::blockingStep(const std::string& step, bool overTheAir) {
    std::function<void(const std::string&)> copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The hook is copied so that it runs unlocked: it may block for long or call back into the
        // radio, which takes `mutex` itself.
        copy = hook;
    }
    if (copy) copy(step);
    if (overTheAir) waitLatency();
}

void SimWorld::waitLatency() {
    Clock::duration latency;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (faults.latencyMs <= 0) return;
        // `scaled` reads `timeScale` and so needs the lock; the sleep comes after its release so
        // that the clock keeps running.
        latency = scaled(faults.latencyMs / 1000.0);
    }
    std::this_thread::sleep_for(latency);
}

void SimWorld::setConnectedLocked(bool nowConnected) {
    // Repeating the current state posts nothing, so handlers hear of changes only.
    if (connected == nowConnected) return;
    connected = nowConnected;
    ConnectionStatus status = nowConnected ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
    for (const auto& entry : statusHandlers) {
        int object = entry.first;
        // Only the object's number is captured. deliverStatus looks the handlers up when the event
        // runs, so an object closed by then hears nothing.
        events.post([this, object, status] { deliverStatus(object, status); });
    }
}

void SimWorld::notifyLocked(Char which, Bytes value) {
    // With the link down or notifications off for that characteristic, the value is lost, not kept
    // for later.
    if (!linkUp || !(which == Char::Control ? controlNotify : dataNotify)) return;
    // A value goes to the handlers registered when it was sent, never to
    // one added while it waited in the queue (a later link's handler).
    std::vector<EventToken> tokens;
    for (const auto& entry : which == Char::Control ? controlHandlers : dataHandlers) tokens.push_back(entry.first);
    events.post([this, which, value = std::move(value), tokens = std::move(tokens)] { deliverValue(which, value, tokens); });
}

// Handlers stay registered and device objects stay open, but both notification switches go off.
// After restoreLink a client must enable notifications and send the start command again before
// frames flow.
void SimWorld::dropLocked() {
    linkUp = false;
    measuring = false;
    controlNotify = false;
    dataNotify = false;
    setConnectedLocked(false);
}

// A number that is not open, such as one already closed, changes nothing. Closing the last object
// clears `connected` directly and so posts no status event.
void SimWorld::closeObjectLocked(int object) {
    if (!openStrapObjects.erase(object)) return;
    statusHandlers.erase(object);
    for (auto* subs : {&controlHandlers, &dataHandlers})
        for (auto it = subs->begin(); it != subs->end();) it = it->second.deviceObject == object ? subs->erase(it) : ++it;
    if (openStrapObjects.empty()) {
        // The last reference is gone: the strap disconnects and forgets
        // its subscriptions and its measurement.
        connected = false;
        measuring = false;
        controlNotify = false;
        dataNotify = false;
    }
}

void SimWorld::controlPointWrittenLocked(const Bytes& command) {
    controlWrites.push_back(command);
    // The command is already recorded here, so tests see it even when no answer follows. Below two
    // bytes there is no operation and type to read.
    if (faults.silentControlPoint || command.size() < 2) return;
    uint8_t op = command[0], type = command[1];
    if (op == 0x01 && type == 0x00) {
        // Settings answer: 130 Hz, 14-bit resolution.
        notifyLocked(Char::Control, {0xF0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x82, 0x00, 0x01, 0x01, 0x0E, 0x00});
    } else if (op == 0x02 && type == 0x00) {
        notifyLocked(Char::Control, {0xF0, 0x02, 0x00, 0x00, 0x00});
        // A start command during a measurement gets the same answer but leaves the frame count and
        // the schedule alone.
        if (!measuring) {
            measuring = true;
            frameNumber = 0;
            nextFrame = Clock::now() + scaled(frameInterval);
            // The clock may be sleeping for up to a second, past the first frame's due time, so it
            // must recompute its wait.
            wake.notify_all();
        }
    } else if (op == 0x03 && type == 0x00) {
        notifyLocked(Char::Control, {0xF0, 0x03, 0x00, 0x00, 0x00});
        measuring = false;
    } else {
        notifyLocked(Char::Control, {0xF0, op, type, 0x01, 0x00});  // invalid operation
    }
}

void SimWorld::sendFrameLocked() {
    const std::vector<int32_t>& recording = simEcgRecording();
    std::vector<int32_t> samples(samplesPerFrame);
    for (int32_t& s : samples) {
        s = recording[recordingAt];
        // The position wraps at the end of the recording and is not reset by a start command, so a
        // new measurement continues where the last one stopped.
        recordingAt = (recordingAt + 1) % recording.size();
    }
    // Stamps are nanoseconds derived from the frame number: 0, then 561538461, then 1123076923.
    // Multiplying anew each time keeps rounding errors from adding up, and the time scale does not
    // affect them.
    uint64_t stamp = uint64_t(double(frameNumber++) * frameInterval * 1e9);
    Bytes frame = encodeEcgFrame(stamp, samples);
    if (faults.badFrames) {
        notifyLocked(Char::Data, malformedFrame(badFrameTurn));
        // Adds one byte on even turns and two on odd ones.
        frame.resize(frame.size() + 1 + badFrameTurn % 2, 0xAA);
        ++badFrameTurn;
    }
    notifyLocked(Char::Data, std::move(frame));
    ++framesSent;
    // The last frame is queued before the link drops and still reaches its handlers, since
    // deliverValue does not look at the link. Malformed frames are not counted.
    if (faults.dropAfterFrames >= 0 && framesSent >= faults.dropAfterFrames) dropLocked();
}

// Holds `mutex` except while waiting. Each pass sends at most one advertisement per watcher and
// one frame, then sleeps until the earliest due time, or one second at most. An early wake-up
// merely causes another pass.
void SimWorld::clockLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        Clock::time_point now = Clock::now();
        Clock::time_point nextWake = now + std::chrono::seconds(1);
        for (auto& [id, watcher] : watchers) {
            // The test for an empty list also protects the modulo below from dividing by zero.
            if (!watcher.running || adverts.empty()) continue;
            // `next` counts on without wrapping, so reaching the list's size means that each entry
            // was sent once.
            if (!repeatAdverts && watcher.next >= adverts.size()) continue;
            if (watcher.due <= now) {
                int watcherId = id;
                SimAdvertisement advert = adverts[watcher.next++ % adverts.size()];
                events.post([this, watcherId, advert] { deliverAdvert(watcherId, advert); });
                // The step starts from the old due time to hold the pace, but never lands in the
                // past: due at 0 ms and sent at 120 ms, the next is due at 120, not 50, so a delay
                // causes no long burst.
                watcher.due = std::max(watcher.due + scaled(advertInterval), now);
            }
            nextWake = std::min(nextWake, watcher.due);
        }
        if (measuring && linkUp) {
            if (nextFrame <= now) {
                sendFrameLocked();
                // Unlike advertisements, late frames are all made up, one per pass, because the
                // schedule is not moved up to `now`.
                nextFrame += scaled(frameInterval);
            }
            // Tested again because sendFrameLocked may have dropped the link and ended the
            // measurement.
            if (measuring) nextWake = std::min(nextWake, nextFrame);
        }
        wake.wait_until(lock, nextWake);
    }
}

void SimWorld::deliverValue(Char which, const Bytes& value, const std::vector<EventToken>& tokens) {
    std::vector<ValueChangedHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto& subscriptions = which == Char::Control ? controlHandlers : dataHandlers;
        for (EventToken token : tokens) {
            auto found = subscriptions.find(token);
            // Handlers removed while the value was queued are skipped.
            if (found != subscriptions.end()) handlers.push_back(found->second.handler);
        }
    }
    for (const auto& handler : handlers) handler(value);
}

void SimWorld::deliverStatus(int object, ConnectionStatus status) {
    std::vector<ConnectionStatusHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = statusHandlers.find(object);
        if (found == statusHandlers.end()) return;
        for (const auto& entry : found->second) handlers.push_back(entry.second);
    }
    for (const auto& handler : handlers) handler(status);
}

void SimWorld::deliverAdvert(int watcherId, const SimAdvertisement& advert) {
    // Taken before `mutex` and kept until the handlers return, unlike in the other deliveries.
    std::lock_guard<std::mutex> delivering(advertDelivery);
    std::vector<AdvertisementHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = watchers.find(watcherId);
        // Advertisements still queued when their watcher stops are discarded here.
        if (found == watchers.end() || !found->second.running) return;
        for (const auto& entry : found->second.handlers) handlers.push_back(entry.second);
    }
    for (const auto& handler : handlers) handler(advert.address, advert.localName);
}

// SimRadio ------------------------------------------------------------------

SimRadio::SimRadio() : world(std::make_shared<SimWorld>()) {}

SimRadio::~SimRadio() { shutdown(); }

void SimRadio::shutdown() { world->shutdown(); }

void SimRadio::setFaults(const SimFaults& faults) {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->faults = faults;
}

// Applies to waits computed from now on; due times already set stay as they are.
void SimRadio::setTimeScale(double scale) {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->timeScale = scale > 0 ? scale : 1.0;
}

// Running watchers keep their position: one at 7 goes on with entry 1 of a new list of three.
void SimRadio::setAdvertisements(std::vector<SimAdvertisement> adverts, bool repeat) {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->adverts = std::move(adverts);
    world->repeatAdverts = repeat;
}

void SimRadio::setBlockingHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->hook = std::move(hook);
}

void SimRadio::dropLink() {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->dropLocked();
}

void SimRadio::restoreLink() {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->linkUp = true;
    if (!world->openStrapObjects.empty()) world->setConnectedLocked(true);
}

// Needs the link up and data notifications enabled, but no running measurement.
void SimRadio::notifyData(const Bytes& value) {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->notifyLocked(SimWorld::Char::Data, value);
}

std::vector<Bytes> SimRadio::controlPointWrites() {
    std::lock_guard<std::mutex> lock(world->mutex);
    return world->controlWrites;
}

int SimRadio::framesSent() {
    std::lock_guard<std::mutex> lock(world->mutex);
    return world->framesSent;
}

bool SimRadio::strapConnected() {
    std::lock_guard<std::mutex> lock(world->mutex);
    return world->connected;
}

int SimRadio::openDeviceObjects() {
    std::lock_guard<std::mutex> lock(world->mutex);
    return int(world->openStrapObjects.size());
}

int SimRadio::dataHandlers() {
    std::lock_guard<std::mutex> lock(world->mutex);
    return int(world->dataHandlers.size());
}

WatcherRef SimRadio::createWatcher() {
    std::lock_guard<std::mutex> lock(world->mutex);
    int id = world->nextWatcherId++;
    // Creates the entry in its stopped state; the clock skips it until it is set running.
    world->watchers[id];
    return makeSimWatcher(world, id);
}

DeviceRef SimRadio::deviceFromAddress(Address address) {
    // Must come before the lock, since blockingStep takes the same non-recursive mutex.
    world->blockingStep("deviceFromAddress");
    std::lock_guard<std::mutex> lock(world->mutex);
    if (address == strapAddress) {
        if (world->faults.noDevice) return nullptr;
        int object = world->nextDeviceObject++;
        // Each call opens an object of its own, and the strap stays in use until the last is
        // closed.
        world->openStrapObjects.insert(object);
        return makeSimDevice(world, address, object);
    }
    // Strap objects are numbered from 1, so 0 never counts as an open one.
    if (address == lampAddress || address == namelessAddress) return makeSimDevice(world, address, 0);
    return nullptr;
}

SessionRef SimRadio::sessionForDevice(const std::string& deviceId) {
    world->blockingStep("sessionForDevice");
    std::lock_guard<std::mutex> lock(world->mutex);
    if (world->faults.sessionFails || deviceId.find("E4:2F:1A:B2:C3:D4") == std::string::npos) return nullptr;
    return makeSimSession(world);
}

void SimRadio::prepareThread() { world->waitLatency(); }

void SimRadio::sleepFor(std::chrono::milliseconds duration) {
    // The hook gets the unscaled duration: "sleep 500" at scale 10 lasts 50 ms. Passing false
    // keeps the radio latency out of it.
    world->blockingStep("sleep " + std::to_string(duration.count()), false);
    double scale;
    {
        std::lock_guard<std::mutex> lock(world->mutex);
        scale = world->timeScale;
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(double(duration.count()) / scale));
}
