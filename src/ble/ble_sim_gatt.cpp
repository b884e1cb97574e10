// The platform objects the simulated radio hands out: devices, the GATT
// session, services, characteristics and the advertisement watcher.
#include "ble/ble_sim_world.h"
#include "ble/ble_text.h"
#include "ble/pmd_protocol.h"

using namespace blePlatform;

namespace {

using Lock = std::lock_guard<std::mutex>;

// Standard services that allServices lists for the strap and other devices alike. Asking them for
// characteristics gives an empty result.
const Uuid genericAccessUuid = "00001800-0000-1000-8000-00805F9B34FB";
const Uuid batteryServiceUuid = "0000180F-0000-1000-8000-00805F9B34FB";

// Serves both of the strap's characteristics; `kind` picks the notify flag and the handler map.
// That state lives in the world under its mutex, so two objects of the same kind share it.
// `object` is the device object it came from, and most calls throw once that is closed.
class SimCharacteristic : public Characteristic {
public:
    SimCharacteristic(std::shared_ptr<SimWorld> w, SimWorld::Char k, int object) : world(std::move(w)), kind(k), object(object) {}

    Uuid uuid() override { return kind == SimWorld::Char::Control ? pmdControlPointUuid : pmdDataUuid; }

    GattStatus writeClientConfiguration(ClientConfiguration value) override {
        // Done before the lock is taken, so that the step does not run with the mutex held. The
        // open and link checks come after it and so notice a close or a lost link that happened
        // meanwhile.
        world->blockingStep("writeClientConfiguration");
        Lock lock(world->mutex);
        checkOpen();
        if (kind == SimWorld::Char::Data && world->faults.dataNotifyThrows) throw PlatformError("descriptor write failed");
        // A lost link is a status, not an exception, and leaves the notify flag as it was.
        if (!world->linkUp) return GattStatus::Unreachable;
        (kind == SimWorld::Char::Control ? world->controlNotify : world->dataNotify) = value != ClientConfiguration::None;
        return GattStatus::Success;
    }

    GattStatus writeWithResponse(const Bytes& value) override {
        world->blockingStep("writeWithResponse");
        Lock lock(world->mutex);
        checkOpen();
        // Comes before the write fault, which therefore concerns the control point alone.
        if (kind == SimWorld::Char::Data) return GattStatus::ProtocolError;  // not writable
        if (world->faults.commandWriteThrows) throw PlatformError("write failed");
        if (!world->linkUp) return GattStatus::Unreachable;
        world->controlPointWrittenLocked(value);
        return GattStatus::Success;
    }

    // Only stores the handler; the notify flag is set separately, by writeClientConfiguration.
    EventToken addValueChanged(ValueChangedHandler handler) override {
        Lock lock(world->mutex);
        checkOpen();
        EventToken token = world->newToken();
        subscriptions()[token] = SimWorld::Subscription{object, std::move(handler)};
        return token;
    }

    // Has no open check, so that a handler can be removed after the device was closed. An unknown
    // token does nothing.
    void removeValueChanged(EventToken token) override {
        Lock lock(world->mutex);
        subscriptions().erase(token);
    }

private:
    void checkOpen() {
        if (!world->isOpen(object)) throw PlatformError("device closed");
    }
    std::map<EventToken, SimWorld::Subscription>& subscriptions() {
        return kind == SimWorld::Char::Control ? world->controlHandlers : world->dataHandlers;
    }

    std::shared_ptr<SimWorld> world;
    SimWorld::Char kind;
    int object;
};

class SimService : public Service {
public:
    SimService(std::shared_ptr<SimWorld> w, Uuid id, int object) : world(std::move(w)), id(std::move(id)), object(object) {}

    Uuid uuid() override { return id; }

    CharacteristicsResult characteristicsForUuid(const Uuid& wanted) override {
        world->blockingStep("characteristicsForUuid");
        Lock lock(world->mutex);
        // Comes before the open and link checks, so the standard services answer with an empty
        // result even when the strap is out of reach.
        if (object == 0 || id != pmdServiceUuid) return {};
        if (!world->isOpen(object)) throw PlatformError("device closed");
        if (!world->linkUp) return {GattStatus::Unreachable, {}};
        CharacteristicsResult result;
        // A characteristic switched off by a fault is simply not in the list; the query itself
        // does not fail.
        if (wanted == pmdControlPointUuid && !world->faults.noControlPoint)
            result.characteristics.push_back(std::make_shared<SimCharacteristic>(world, SimWorld::Char::Control, object));
        if (wanted == pmdDataUuid && !world->faults.noDataCharacteristic)
            result.characteristics.push_back(std::make_shared<SimCharacteristic>(world, SimWorld::Char::Data, object));
        return result;
    }

private:
    std::shared_ptr<SimWorld> world;
    Uuid id;
    int object;
};

// One device object; `object` is 0 for the devices that are not the strap,
// which are reachable but offer nothing but standard services.
class SimDevice : public Device {
public:
    SimDevice(std::shared_ptr<SimWorld> w, Address a, int object) : world(std::move(w)), addr(a), object(object) {}
    ~SimDevice() override { close(); }

    Address address() override { return addr; }
    std::string deviceId() override { return "BluetoothLE#sim-" + formatBluetoothAddress(addr); }

    ConnectionStatus connectionStatus() override {
        Lock lock(world->mutex);
        // `connected` belongs to the world and is shared by the strap's objects, while being open
        // belongs to this one: once closed, it reads as disconnected even if another object still
        // holds the connection.
        bool up = object == 0 || (world->isOpen(object) && world->connected);
        return up ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
    }

    EventToken addConnectionStatusChanged(ConnectionStatusHandler handler) override {
        Lock lock(world->mutex);
        EventToken token = world->newToken();
        // Other devices and closed objects get a token too, but their handler is dropped and will
        // not be called. Removing such a token later is harmless.
        if (object != 0 && world->isOpen(object)) world->statusHandlers[object][token] = std::move(handler);
        return token;
    }

    void removeConnectionStatusChanged(EventToken token) override {
        Lock lock(world->mutex);
        // Looks the object up with find, as indexing would create an entry for an object that has
        // none.
        auto found = world->statusHandlers.find(object);
        if (found != world->statusHandlers.end()) found->second.erase(token);
    }

    ServicesResult servicesForUuid(const Uuid& uuid) override {
        world->blockingStep("servicesForUuid");
        Lock lock(world->mutex);
        if (object == 0) return {};
        checkOpen();
        if (uuid == pmdServiceUuid) {
            // The counter belongs to this device object, so a new one starts the list again. With
            // the answers unreachable/success, query 0 is unreachable and query 1 succeeds, as do
            // queries from 2 on, past the end of the list. Queries for other services do not
            // count.
            size_t k = pmdQueries++;
            SimDiscovery answer = k < world->faults.discovery.size() ? world->faults.discovery[k] : SimDiscovery::Success;
            if (answer == SimDiscovery::Throw) throw PlatformError("service query failed");
            // The cast needs SimDiscovery's failure values to be the same numbers as those of
            // GattStatus; keep the two enumerations in step.
            if (answer != SimDiscovery::Success) return {GattStatus(int(answer)), {}};
        }
        if (!world->linkUp) return {GattStatus::Unreachable, {}};
        // A query that gets through connects the strap, whichever service was asked for.
        world->setConnectedLocked(true);
        ServicesResult result;
        if (uuid == pmdServiceUuid) result.services.push_back(std::make_shared<SimService>(world, pmdServiceUuid, object));
        return result;
    }

    // Neither uses nor advances the list of discovery answers, so the strap's service can be
    // listed here while servicesForUuid is still made to fail.
    ServicesResult allServices() override {
        world->blockingStep("allServices");
        Lock lock(world->mutex);
        if (object != 0) {
            checkOpen();
            if (!world->linkUp) return {GattStatus::Unreachable, {}};
            world->setConnectedLocked(true);
        }
        ServicesResult result;
        for (const Uuid& id : {genericAccessUuid, batteryServiceUuid}) result.services.push_back(std::make_shared<SimService>(world, id, object));
        if (object != 0) result.services.push_back(std::make_shared<SimService>(world, pmdServiceUuid, object));
        return result;
    }

    void close() override {
        Lock lock(world->mutex);
        world->closeObjectLocked(object);
    }

private:
    void checkOpen() {
        if (!world->isOpen(object)) throw PlatformError("device closed");
    }

    std::shared_ptr<SimWorld> world;
    Address addr;
    int object;
    size_t pmdQueries = 0;  // guarded by world->mutex
};

// Holds no state of its own: sessions act on the one connection in the world.
class SimSession : public Session {
public:
    explicit SimSession(std::shared_ptr<SimWorld> w) : world(std::move(w)) {}
    void setMaintainConnection(bool maintain) override {
        Lock lock(world->mutex);
        // Connects only while the link is up and some strap object is open. Passing false changes
        // nothing, so it does not disconnect.
        if (maintain && world->linkUp && !world->openStrapObjects.empty()) world->setConnectedLocked(true);
    }
    void close() override {}

private:
    std::shared_ptr<SimWorld> world;
};

// A handle on the entry `id` in the world's watchers, which holds the handlers and the schedule.
class SimWatcher : public AdvertisementWatcher {
public:
    SimWatcher(std::shared_ptr<SimWorld> w, int id) : world(std::move(w)), id(id) {}
    ~SimWatcher() override {
        {
            Lock lock(world->mutex);
            world->watchers.erase(id);
        }
        // Taken after the mutex has been released, and only to wait: a delivery begun before the
        // entry was erased may still be calling a handler.
        Lock waitForDelivery(world->advertDelivery);
    }

    void setActiveScanning(bool) override {}

    EventToken addReceived(AdvertisementHandler handler) override {
        Lock lock(world->mutex);
        EventToken token = world->newToken();
        world->watchers[id].handlers[token] = std::move(handler);
        return token;
    }

    // Once this returns, the handler is no longer running. It must not be called from within a
    // handler, as the delivery would then wait for itself.
    void removeReceived(EventToken token) override {
        {
            Lock lock(world->mutex);
            world->watchers[id].handlers.erase(token);
        }
        // A delivery under way may still hold the handler: wait for it.
        Lock waitForDelivery(world->advertDelivery);
    }

    void start() override {
        Lock lock(world->mutex);
        SimWorld::Watcher& w = world->watchers[id];
        w.running = true;
        // Due at once and from the first entry, so a restart does not carry on where the last scan
        // stopped. The notification wakes a thread that may be sleeping until a later time.
        w.due = SimWorld::Clock::now();
        w.next = 0;
        world->wake.notify_all();
    }

    // Keeps the handlers, so that start() can be called again. Unlike removeReceived, it does not
    // wait for a delivery under way.
    void stop() override {
        Lock lock(world->mutex);
        world->watchers[id].running = false;
    }

private:
    std::shared_ptr<SimWorld> world;
    int id;
};

}  // namespace

DeviceRef makeSimDevice(std::shared_ptr<SimWorld> world, Address address, int strapObject) {
    return std::make_shared<SimDevice>(std::move(world), address, strapObject);
}

SessionRef makeSimSession(std::shared_ptr<SimWorld> world) { return std::make_shared<SimSession>(std::move(world)); }

// The id must belong to this watcher alone, since its destructor erases the entry under that id.
WatcherRef makeSimWatcher(std::shared_ptr<SimWorld> world, int watcherId) {
    return std::make_shared<SimWatcher>(std::move(world), watcherId);
}
