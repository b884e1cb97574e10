#pragma once
// One connection to the D-Bus system bus for talking to BlueZ (org.bluez),
// used by the BlueZ platform files alone.
//
// sd-bus objects are not thread-safe, so the connection belongs to one
// thread of its own, which runs its event loop: method calls are posted to
// it and answered asynchronously, each with a time limit, and BlueZ's
// signals keep a copy of its object tree up to date. Listeners hear of every
// change on a second thread, the dispatcher, so that a slow listener never
// holds up the bus.
//
// Lock order: `listenersMutex` (held while listeners run), then whatever a
// listener takes; `cacheMutex` and `tasksMutex` are taken alone.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble_event_queue.h"
#include "ble/ble_platform.h"
#include "ble/bluez_tree.h"

namespace bluez {

struct CallResult {
    enum class Outcome { Ok, Error, TimedOut, NoBus };
    Outcome outcome = Outcome::NoBus;
    std::string errorName;  // the D-Bus error of an Error outcome
    std::string errorMessage;
    bool ok() const { return outcome == Outcome::Ok; }
    // "Ok", "timed out", "no bus" or "<error name>: <message>", for the log.
    std::string describe() const;
};

struct BusEvent {
    enum class Kind {
        PropertiesChanged,  // `path`, `interface`, `changed`
        InterfacesAdded,    // `path`, `added`
        InterfacesRemoved,  // `path`, `removed`
        ServiceGone,        // org.bluez left the bus: every object is gone
        BusLost,            // the connection to the bus is closed for good
    };
    Kind kind = Kind::PropertiesChanged;
    std::string path;
    std::string interface;
    Properties changed;
    Interfaces added;
    std::vector<std::string> removed;
};

using Listener = std::function<void(const BusEvent& event)>;
// Appends a method call's arguments; answers a negative errno on failure.
using ArgumentWriter = std::function<int(sd_bus_message* message)>;

class BluezBus {
public:
    // Connects to the system bus (or to `address` when it is not empty),
    // subscribes to BlueZ's signals and starts the bus thread. Throws
    // PlatformError when the bus cannot be reached within `limit`.
    static std::shared_ptr<BluezBus> open(const std::string& address, std::chrono::milliseconds limit);
    ~BluezBus();  // closes the connection and joins both threads
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    bool alive();

    // Calls a method of an org.bluez object and waits at most `limit` for
    // the answer. Must not be called from a listener.
    CallResult call(const std::string& path, const char* interface, const char* member, ArgumentWriter arguments,
                    std::chrono::milliseconds limit);
    // Reads BlueZ's whole object tree (GetManagedObjects) into the copy.
    CallResult refreshObjects(std::chrono::milliseconds limit);

    ObjectTree objects();
    // Waits until `ready` holds for the object tree, at most `limit`;
    // answers its last verdict. Gives up early once the bus is lost.
    bool waitFor(const std::function<bool(const ObjectTree&)>& ready, std::chrono::milliseconds limit);

    blePlatform::EventToken addListener(Listener listener);
    // After it returns, that listener is not called again. Must not be
    // called from a listener.
    void removeListener(blePlatform::EventToken token);
    // Runs `task` on the dispatcher, under the listeners' lock like a listener.
    void dispatch(std::function<void()> task);

    struct PendingCall;

private:
    explicit BluezBus(sd_bus* connection);
    void run();
    void startCall(const std::shared_ptr<PendingCall>& call);
    void lose();
    // Edits the copy of the tree, wakes its waiters and tells the listeners.
    void change(BusEvent event, const std::function<void(ObjectTree&, const BusEvent&)>& edit);
    void publish(BusEvent event);
    static int onReply(sd_bus_message* reply, void* self, sd_bus_error* error);
    static int onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onInterfacesAdded(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onInterfacesRemoved(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);

    sd_bus* bus;      // touched by the bus thread alone once it runs
    int wakeFd = -1;  // an eventfd that wakes the bus thread

    std::mutex tasksMutex;  // guards `tasks` and `closing`; `lost` is written under it
    std::deque<std::shared_ptr<PendingCall>> tasks;
    bool closing = false;
    std::atomic<bool> lost{false};
    // Calls sent and not answered yet; bus thread only.
    std::map<PendingCall*, std::shared_ptr<PendingCall>> inFlight;

    std::mutex cacheMutex;  // guards `cache`
    std::condition_variable cacheChanged;
    ObjectTree cache;

    std::mutex listenersMutex;  // guards `listeners`, held while they run
    std::map<blePlatform::EventToken, Listener> listeners;
    blePlatform::EventToken nextToken = 1;

    EventQueue dispatcher;
    std::thread thread;
};

}  // namespace bluez
