// The platform layer on BlueZ: the default adapter, discovery as the
// advertisement watcher, and devices by address. The GATT objects are in
// bluez_gatt_linux.cpp, the bus connection in bluez_bus_linux.cpp.
#include <map>
#include <thread>

#include "ble/ble_log.h"
#include "ble/ble_platform_bluez.h"
#include "ble/ble_text.h"
#include "ble/bluez_gatt.h"
#include "ble/pmd_protocol.h"

using namespace bluez;

namespace blePlatform {
namespace {

// The first powered adapter of the object tree, else the first adapter;
// empty when there is none.
std::string adapterPath(const ObjectTree& tree) {
    std::string first;
    for (const auto& [path, interfaces] : tree) {
        auto adapter = interfaces.find(adapterInterface);
        if (adapter == interfaces.end()) continue;
        if (boolProperty(adapter->second, "Powered", false)) return path;
        if (first.empty()) first = path;
    }
    return first;
}

// Discovery is counted per bus connection, because BlueZ counts it per
// client: the first user starts it and the last one stops it.
struct Discovery {
    std::mutex mutex;  // guards `users`; held across the start and stop calls
    int users = 0;
};

// Starts discovery on `adapter` for one more user (filtered to LE); throws
// PlatformError when BlueZ refuses.
void joinDiscovery(BluezBus& bus, Discovery& discovery, const std::string& adapter, const BluezLimits& limits) {
    std::lock_guard<std::mutex> lock(discovery.mutex);
    if (discovery.users == 0) {
        CallResult filter = bus.call(
            adapter, adapterInterface, "SetDiscoveryFilter",
            [](sd_bus_message* message) { return sd_bus_message_append(message, "a{sv}", 1, "Transport", "s", "le"); },
            limits.call);
        if (!filter.ok()) throw PlatformError("SetDiscoveryFilter: " + filter.describe());
        CallResult started = bus.call(adapter, adapterInterface, "StartDiscovery", nullptr, limits.call);
        if (!started.ok()) throw PlatformError("StartDiscovery: " + started.describe());
    }
    ++discovery.users;
}

// One user less; the last one stops discovery. A failing stop loses nothing.
void leaveDiscovery(BluezBus& bus, Discovery& discovery, const std::string& adapter, const BluezLimits& limits) {
    std::lock_guard<std::mutex> lock(discovery.mutex);
    if (--discovery.users == 0) bus.call(adapter, adapterInterface, "StopDiscovery", nullptr, limits.call);
}

// The path of the device object below `adapter` with that address; empty when none.
std::string devicePath(const ObjectTree& tree, const std::string& adapter, Address wanted) {
    for (const auto& [path, interfaces] : tree) {
        auto device = interfaces.find(deviceInterface);
        if (device == interfaces.end() || !isBelow(path, adapter)) continue;
        std::string text = stringProperty(device->second, "Address");
        if (!text.empty() && parseBluetoothAddress(text) == wanted) return path;
    }
    return "";
}

// What a watcher's bus listener shares with the watcher: its handlers, and
// whether it reports at all.
struct WatcherHandlers {
    std::mutex mutex;  // guards the fields; held while a handler runs
    std::map<EventToken, AdvertisementHandler> handlers;
    EventToken nextToken = 1;
    bool running = false;
    std::string adapter;

    void deliver(const std::string& addressText, const std::string& name) {
        if (addressText.empty()) return;
        Address address = parseBluetoothAddress(addressText);
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) return;
        for (auto& [token, handler] : handlers) handler(address, name);
    }
};

class BluezWatcher : public AdvertisementWatcher {
public:
    BluezWatcher(std::shared_ptr<BluezBus> bus, std::shared_ptr<Discovery> discovery, BluezLimits limits)
        : bus(std::move(bus)), discovery(std::move(discovery)), limits(limits), state(std::make_shared<WatcherHandlers>()) {}
    ~BluezWatcher() override {
        try {
            stop();
        } catch (...) {
        }
    }

    // BlueZ asks for scan responses on its own.
    void setActiveScanning(bool) override {}

    EventToken addReceived(AdvertisementHandler handler) override {
        std::lock_guard<std::mutex> lock(state->mutex);
        EventToken token = state->nextToken++;
        state->handlers.emplace(token, std::move(handler));
        return token;
    }

    void removeReceived(EventToken token) override {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->handlers.erase(token);
    }

    void start() override {
        if (started) return;
        CallResult read = bus->refreshObjects(limits.call);
        if (!read.ok()) throw PlatformError("BlueZ objects: " + read.describe());
        ObjectTree tree = bus->objects();
        std::string adapter = adapterPath(tree);
        if (adapter.empty()) throw PlatformError("no Bluetooth adapter");
        if (!boolProperty(*findInterface(tree, adapter, adapterInterface), "Powered", false))
            throw PlatformError("the Bluetooth adapter is off");
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->adapter = adapter;
            state->running = true;
        }
        listener = bus->addListener([state = state, bus = bus.get()](const BusEvent& event) { report(*state, *bus, event); });
        started = true;
        try {
            startDiscovery(adapter);
        } catch (...) {
            stop();
            throw;
        }
        // Of the devices BlueZ knows already, only those heard during the
        // scan count (paired headphones or a strap that is switched off stay
        // in the object tree), except a strap connected now, which does not
        // advertise while it is.
        bus->dispatch([state = state, tree = std::move(tree)] {
            for (const auto& [path, interfaces] : tree) {
                auto device = interfaces.find(deviceInterface);
                if (device != interfaces.end() && isBelow(path, state->adapter) &&
                    boolProperty(device->second, "Connected", false) &&
                    hasString(device->second, "UUIDs", pmdServiceUuid))
                    state->deliver(stringProperty(device->second, "Address"), stringProperty(device->second, "Name"));
            }
        });
    }

    void stop() override {
        if (!started) return;
        started = false;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->running = false;
        }
        bus->removeListener(listener);
        if (discovering) {
            discovering = false;
            leaveDiscovery(*bus, *discovery, state->adapter, limits);
        }
    }

private:
    void startDiscovery(const std::string& adapter) {
        joinDiscovery(*bus, *discovery, adapter, limits);
        discovering = true;
    }

    static void report(WatcherHandlers& state, BluezBus& bus, const BusEvent& event) {
        if (event.kind == BusEvent::Kind::InterfacesAdded) {
            auto device = event.added.find(deviceInterface);
            if (device != event.added.end() && isBelow(event.path, state.adapter))
                state.deliver(stringProperty(device->second, "Address"), stringProperty(device->second, "Name"));
        } else if (event.kind == BusEvent::Kind::PropertiesChanged && event.interface == deviceInterface &&
                   isBelow(event.path, state.adapter)) {
            // A change (of the name, or of the signal strength while
            // discovering) means the device was heard; the address and the
            // name it has so far come from the object.
            ObjectTree tree = bus.objects();
            const Properties* device = findInterface(tree, event.path, deviceInterface);
            std::string name = stringProperty(event.changed, "Name");
            if (name.empty() && device) name = stringProperty(*device, "Name");
            std::string address = stringProperty(event.changed, "Address");
            if (address.empty() && device) address = stringProperty(*device, "Address");
            state.deliver(address, name);
        }
    }

    const std::shared_ptr<BluezBus> bus;
    const std::shared_ptr<Discovery> discovery;
    const BluezLimits limits;
    const std::shared_ptr<WatcherHandlers> state;
    // Used by the watcher's one caller at a time, as the link does.
    bool started = false;
    bool discovering = false;
    EventToken listener = 0;
};

class BluezPlatform : public Platform {
public:
    BluezPlatform(std::string address, BluezLimits limits) : address(std::move(address)), limits(limits) {}

    void prepareThread() override {}

    bool defaultAdapterPresent() override { return hasAdapter(limits.probe); }

    // Answers false when the bus, BlueZ or the adapter is missing; throws
    // when BlueZ does not answer in time.
    bool hasAdapter(std::chrono::milliseconds limit) {
        std::shared_ptr<BluezBus> current;
        try {
            current = bus().first;
        } catch (const PlatformError&) {
            return false;
        }
        CallResult read = current->refreshObjects(limit);
        if (read.outcome == CallResult::Outcome::TimedOut) throw PlatformError("BlueZ does not answer");
        return read.ok() && !adapterPath(current->objects()).empty();
    }

    WatcherRef createWatcher() override {
        auto [current, discovery] = bus();
        return std::make_shared<BluezWatcher>(current, discovery, limits);
    }

    DeviceRef deviceFromAddress(Address wanted) override {
        auto [current, discovery] = bus();
        CallResult read = current->refreshObjects(limits.call);
        if (!read.ok()) throw PlatformError("BlueZ objects: " + read.describe());
        ObjectTree tree = current->objects();
        std::string adapter = adapterPath(tree);
        if (adapter.empty()) throw PlatformError("no Bluetooth adapter");
        std::string path = devicePath(tree, adapter, wanted);
        if (path.empty()) path = discover(*current, *discovery, adapter, wanted);
        return path.empty() ? nullptr : makeDevice(linkFor(current, path), wanted);
    }

    SessionRef sessionForDevice(const std::string& deviceId) override {
        std::shared_ptr<DeviceLink> link = linkFor(bus().first, deviceId);
        if (!link->connect().ok()) return nullptr;
        return makeSession(link);
    }

    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    // BlueZ drops the object of an unpaired device some time after it was
    // last heard: discovery (bounded) brings it back while the strap
    // advertises. Answers its path, or empty when it did not show.
    std::string discover(BluezBus& on, Discovery& discovery, const std::string& adapter, Address wanted) {
        bleLog("BlueZ: " + formatBluetoothAddress(wanted) + " not known, discovering");
        try {
            joinDiscovery(on, discovery, adapter, limits);
        } catch (const PlatformError& error) {
            bleLog(std::string("BlueZ: ") + error.what());
            return "";
        }
        std::string path;
        on.waitFor(
            [&](const ObjectTree& tree) {
                path = devicePath(tree, adapter, wanted);
                return !path.empty();
            },
            limits.discover);
        leaveDiscovery(on, discovery, adapter, limits);
        return path;
    }

    // The bus connection, opened again when the last one was lost.
    std::pair<std::shared_ptr<BluezBus>, std::shared_ptr<Discovery>> bus() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!current || !current->alive()) {
            current.reset();
            current = BluezBus::open(address, limits.call);
            discovery = std::make_shared<Discovery>();
            links.clear();
        }
        return {current, discovery};
    }

    // The one link of a device object, shared by every device and session
    // object made for it while any of them lives.
    std::shared_ptr<DeviceLink> linkFor(const std::shared_ptr<BluezBus>& on, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<DeviceLink> link = links[path].lock();
        if (!link || link->bus != on) {
            link = std::make_shared<DeviceLink>();
            link->bus = on;
            link->path = path;
            link->limits = limits;
            links[path] = link;
        }
        return link;
    }

    const std::string address;
    const BluezLimits limits;
    std::mutex mutex;  // guards the fields below
    std::shared_ptr<BluezBus> current;
    std::shared_ptr<Discovery> discovery;
    std::map<std::string, std::weak_ptr<DeviceLink>> links;
};

}  // namespace

std::shared_ptr<Platform> makeBluezPlatform(const std::string& busAddress, BluezLimits limits) {
    return std::make_shared<BluezPlatform>(busAddress, limits);
}

std::shared_ptr<Platform> makeSystemPlatform() {
    // Nothing is asked of the bus here: start-up does not wait for it, and
    // every adapter check asks afresh.
    return std::make_shared<BluezPlatform>("", BluezLimits{});
}

}  // namespace blePlatform
