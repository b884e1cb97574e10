// Adapter check, scan, connect and stop of the link; the connection
// procedure itself is in win_ble_connect.cpp.
#include "ble/win_ble.h"

#include <exception>
#include <map>

#include "ble/ble_callbacks.h"
#include "ble/ble_log.h"
#include "ble/ble_text.h"

using namespace blePlatform;

namespace {

constexpr std::chrono::milliseconds scanDuration{10000};
constexpr std::chrono::milliseconds warmUpWatcherDuration{1500};

// What one scan has heard, shared with the advertisement handler so that a
// handler call still under way when the scan returns finds it alive.
struct HeardDevices {
    std::mutex mutex;
    std::map<Address, std::string> names;  // ascending address order
};

// Hearing "", then "Strap", then "" leaves "Strap"; a later non-empty name replaces it. The lock
// is needed because the handler may run while scan reads the names.
void heard(HeardDevices& found, Address address, const std::string& name) {
    std::lock_guard<std::mutex> lock(found.mutex);
    // An empty name (an advertisement without its scan response) never
    // hides a name already heard.
    if (!name.empty())
        found.names[address] = name;
    else
        found.names.emplace(address, std::string());
}

// What went wrong, for the log: the platform's own words when it gave any.
std::string failureReason(const std::exception_ptr& failure) {
    // Rethrowing is the way to reach the exception's type behind the pointer; one not derived from
    // std::exception ends as "unknown".
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "unknown";
}

}  // namespace

WinBle::WinBle(std::shared_ptr<Platform> platformLayer) : platform(std::move(platformLayer)) {}

// Takes no `mutex`, so it does not wait for a scan or a connect in progress.
bool WinBle::available() {
    enterMta();
    try {
        return platform->defaultAdapterPresent();
    } catch (...) {
        // Unsure is not "no": let the user try a scan.
        return true;
    }
}

// Blocks its caller for the whole scan, and `connect` and `stop` wait for `mutex` meanwhile.
// `error` is written only when the returned list is empty.
std::vector<BleDevice> WinBle::scan(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    enterMta();
    bleLog("scan() enter");
    auto found = std::make_shared<HeardDevices>();
    std::vector<BleDevice> result;
    WatcherRef watcher;
    EventToken token = 0;
    try {
        watcher = platform->createWatcher();
        watcher->setActiveScanning(true);
        token = watcher->addReceived([found](Address address, const std::string& name) {
            try {
                // Nothing may be thrown out of the handler into the platform's thread, so a
                // failure here only loses this one advertisement.
                heard(*found, address, name);
            } catch (...) {
            }
        });
        watcher->start();
        platform->sleepFor(scanDuration);
        watcher->stop();
        watcher->removeReceived(token);
        // Zero marks the handler as removed, so that the catch block does not remove it a second
        // time.
        token = 0;
        watcher.reset();
    } catch (...) {
        error = "Could not start a Bluetooth scan. Make sure Bluetooth is turned on.";
        bleLog("scan() exception starting watcher");
        bleLog("scan() reason: " + failureReason(std::current_exception()));
        if (watcher) {
            try {
                watcher->stop();
            } catch (...) {
            }
            // Tried separately, so that a failing stop still gets the handler removed.
            try {
                if (token != 0) watcher->removeReceived(token);
            } catch (...) {
            }
        }
        return {};
    }
    {
        // Removing the handler may not end a call already under way, so the names are still read
        // under their lock.
        std::lock_guard<std::mutex> foundLock(found->mutex);
        for (const auto& [address, name] : found->names)
            if (!name.empty()) result.push_back(BleDevice{name, formatBluetoothAddress(address)});
    }
    bleLog("scan() done, " + std::to_string(result.size()) + " named device(s)");
    if (result.empty()) error = "No named Bluetooth devices found. Wear the Polar H10 (moisten the strap) and keep it close.";
    return result;
}

// Returns as soon as the connection thread is started; success or failure of the connection itself
// is told through `onStatus`.
bool WinBle::connect(const std::string& address, SampleCallback onSamples, StatusCallback onStatus) {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t linkId = newLinkId();
    {
        // Callbacks, owner and `streaming` change together under the slots' mutex. An older
        // procedure sets `streaming` under the same mutex after checking the owner, so it cannot
        // set it again once this block is done.
        CallbackSlots& slots = callbackSlots();
        std::lock_guard<std::mutex> slotsLock(slots.mutex);
        slots.activeSampleCallback = std::move(onSamples);
        slots.activeStatusCallback = std::move(onStatus);
        slots.owner = linkId;
        streaming = false;
    }
    // Assigning to a std::thread that is still joinable ends the process, so the earlier thread is
    // detached first.
    if (worker.joinable()) worker.detach();
    {
        std::lock_guard<std::mutex> threadsLock(threadsMutex);
        // Counted before the thread starts, so that waitForConnectThreads cannot see zero in
        // between. If the start fails, connectWorker never runs to lower the count, so it is taken
        // back below.
        ++runningThreads;
    }
    try {
        worker = std::thread(&WinBle::connectWorker, this, address, linkId);
    } catch (...) {
        std::lock_guard<std::mutex> threadsLock(threadsMutex);
        --runningThreads;
        throw;
    }
    return true;
}

void WinBle::stop() {
    std::function<void()> release;
    {
        std::lock_guard<std::mutex> lock(mutex);
        enterMta();
        bleLog("stop() enter");
        CallbackSlots& slots = callbackSlots();
        {
            // Supersedes a running procedure at once, before its objects go.
            std::lock_guard<std::mutex> slotsLock(slots.mutex);
            // A fresh id that no procedure was given, so whichever one is running finds itself
            // superseded at its next check.
            slots.owner = newLinkId();
            streaming = false;
        }
        release = takeLinkLocked();
        if (worker.joinable()) worker.detach();
        std::lock_guard<std::mutex> slotsLock(slots.mutex);
        slots.activeSampleCallback = nullptr;
        slots.activeStatusCallback = nullptr;
    }
    // Closing talks to the radio, which may be slow to answer: the caller
    // (the page's "/stop") does not wait for it.
    if (release) releaseInBackground(std::move(release));
}

// The caller must hold `mutex`; both `stop` and the connection procedure call this. An empty
// function means that there was nothing to let go.
std::function<void()> WinBle::takeLinkLocked() {
    if (dataChar && dataToken != 0) {
        try {
            dataChar->removeValueChanged(dataToken);
        } catch (...) {
        }
        dataToken = 0;
    }
    if (!device && !session && !service && !controlChar && !dataChar) return nullptr;
    // Held through a shared pointer, so that copies of the returned function all refer to the same
    // set of objects.
    struct Objects {
        CharacteristicRef dataChar, controlChar;
        ServiceRef service;
        SessionRef session;
        DeviceRef device;
    };
    auto objects = std::make_shared<Objects>(
        Objects{std::move(dataChar), std::move(controlChar), std::move(service), std::move(session), std::move(device)});
    // Leaves the members empty whatever the move did to them; hasLink and the check above rely on
    // that.
    dataChar.reset();
    controlChar.reset();
    service.reset();
    session.reset();
    device.reset();
    return [objects] {
        try {
            if (objects->session) objects->session->close();
            if (objects->device) objects->device->close();
        } catch (...) {
        }
        // Lets go from the inside out: characteristics, then their service, then the session and
        // the device.
        objects->dataChar.reset();
        objects->controlChar.reset();
        objects->service.reset();
        objects->session.reset();
        objects->device.reset();
    };
}

void WinBle::releaseInBackground(std::function<void()> release) {
    {
        std::lock_guard<std::mutex> lock(releaseMutex);
        // Counted before the job is posted, so that a connect right after `stop` finds the release
        // pending even if the job has not begun.
        ++releasesPending;
    }
    releaser.post([this, release = std::move(release)] {
        try {
            enterMta();
            release();
        } catch (...) {
        }
        // Reached even when the release threw; otherwise the count would never return to zero and
        // waitForReleases would go on until superseded.
        std::lock_guard<std::mutex> lock(releaseMutex);
        --releasesPending;
        releasesDone.notify_all();
    });
}

// Superseding does not signal `releasesDone`, so the wait wakes at least every 50 ms to check for
// it.
bool WinBle::waitForReleases(uint64_t linkId) {
    std::unique_lock<std::mutex> lock(releaseMutex);
    // Each release is bounded by the platform's limits; a newer connect or
    // stop ends the wait early.
    while (!releasesDone.wait_for(lock, std::chrono::milliseconds(50), [this] { return releasesPending == 0; }))
        if (superseded(linkId)) return false;
    return true;
}

// Waits while a scan, connect or stop holds `mutex`. `device` is stored only once the strap's
// characteristics are found, so this stays false while the procedure is still searching.
bool WinBle::hasLink() {
    std::lock_guard<std::mutex> lock(mutex);
    return device != nullptr;
}

bool WinBle::waitForConnectThreads(std::chrono::milliseconds timeout) {
    // One deadline covers both waits: with a 5 s limit, threads that take 3 s leave 2 s for the
    // releases. The first lock is let go before the second is taken, as the lock order asks.
    const auto until = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(threadsMutex);
        if (!threadsDone.wait_until(lock, until, [this] { return runningThreads == 0; })) return false;
    }
    std::unique_lock<std::mutex> lock(releaseMutex);
    return releasesDone.wait_until(lock, until, [this] { return releasesPending == 0; });
}

void bleWarmUp(std::shared_ptr<Platform> platform) {
    platform->prepareThread();
    try {
        platform->defaultAdapterPresent();
    } catch (...) {
    }
    // Separate from the adapter check, so that a failure there does not keep the watcher from
    // being started. No handler is added, so whatever it hears is dropped.
    try {
        WatcherRef watcher = platform->createWatcher();
        watcher->setActiveScanning(true);
        watcher->start();
        platform->sleepFor(warmUpWatcherDuration);
        watcher->stop();
    } catch (...) {
    }
    bleLog("BLE warm-up complete");
}
