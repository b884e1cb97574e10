// Devices, sessions, GATT services and characteristics on BlueZ's objects:
// org.bluez.Device1, GattService1 and GattCharacteristic1.
#include "ble/bluez_gatt.h"

#include <atomic>
#include <vector>

#include "ble/ble_log.h"

using namespace blePlatform;

namespace bluez {

namespace {

// Picks the errors that gattStatusOf reports as AccessDenied; names are compared in full.
bool isAccessError(const std::string& name) {
    return name == "org.bluez.Error.NotAuthorized" || name == "org.bluez.Error.NotPermitted" ||
           name == "org.bluez.Error.AuthenticationFailed";
}

// Handler registrations of one object on the bus, removed together when the
// object goes.
class Registrations {
public:
    // Sharing the bus keeps it alive for as long as there may be listeners to remove from it.
    explicit Registrations(std::shared_ptr<BluezBus> bus) : bus(std::move(bus)) {}
    // removeListener waits for a running listener, so no handler of this object runs once it is
    // gone. For the same reason the object must not be destroyed from a listener while it has
    // registrations.
    ~Registrations() { removeAll(); }
    EventToken add(Listener listener) {
        EventToken token = bus->addListener(std::move(listener));
        // Taken only after addListener has returned: this mutex is not held during calls into the
        // bus, so it cannot get entangled with the listeners' lock.
        std::lock_guard<std::mutex> lock(mutex);
        tokens.insert(token);
        return token;
    }
    void remove(EventToken token) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Whoever erases the token removes the listener. A second remove, or one that races
            // with removeAll, finds nothing and returns.
            if (!tokens.erase(token)) return;
        }
        bus->removeListener(token);
    }
    void removeAll() {
        std::set<EventToken> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(tokens);
        }
        for (EventToken token : all) bus->removeListener(token);
    }

private:
    std::shared_ptr<BluezBus> bus;
    std::mutex mutex;  // guards `tokens`
    std::set<EventToken> tokens;
};

// One GATT characteristic, addressed by its object path. It shares the link but is not counted as
// a holder, so it does not keep the connection up after the device and session objects are closed.
class BluezCharacteristic : public Characteristic {
public:
    BluezCharacteristic(std::shared_ptr<DeviceLink> link, std::string path, std::string uuid)
        : link(std::move(link)), path(std::move(path)), id(upperUuid(uuid)), registrations(this->link->bus) {}

    Uuid uuid() override { return id; }

    // None becomes StopNotify and the other values StartNotify. The call blocks up to the link's
    // call limit, and a lost bus comes out as PlatformError.
    GattStatus writeClientConfiguration(ClientConfiguration value) override {
        // BlueZ picks notification or indication from the characteristic's flags.
        const bool on = value != ClientConfiguration::None;
        CallResult result = link->bus->call(path, characteristicInterface, on ? "StartNotify" : "StopNotify", nullptr,
                                            link->limits.call);
        if (!result.ok()) bleLog(std::string(on ? "StartNotify" : "StopNotify") + " " + path + ": " + result.describe());
        // Only successes are recorded: a failed StartNotify leaves nothing to undo, and after a
        // failed StopNotify the path stays listed, so that letGo tries again.
        if (result.ok()) {
            std::lock_guard<std::mutex> lock(link->mutex);
            if (on)
                link->notifying.insert(path);
            else
                link->notifying.erase(path);
        }
        return gattStatusOf(result);
    }

    // The value is captured by copy because the writer runs on the bus thread, possibly after this
    // call has timed out and the caller's buffer is gone.
    GattStatus writeWithResponse(const Bytes& value) override {
        CallResult result = link->bus->call(
            path, characteristicInterface, "WriteValue",
            [value](sd_bus_message* message) {
                int r = sd_bus_message_append_array(message, 'y', value.data(), value.size());
                if (r < 0) return r;
                // The options hold one entry, type = "request", which asks for a write that the
                // device acknowledges rather than one sent without an answer.
                return sd_bus_message_append(message, "a{sv}", 1, "type", "s", "request");
            },
            link->limits.call);
        if (!result.ok()) bleLog("WriteValue " + path + ": " + result.describe());
        return gattStatusOf(result);
    }

    // The handler runs on the dispatcher thread with the listeners' lock held, so it must not make
    // bus calls or change registrations. The path is copied into the listener, which thus does not
    // depend on `this`.
    EventToken addValueChanged(ValueChangedHandler handler) override {
        return registrations.add([path = path, handler = std::move(handler)](const BusEvent& event) {
            if (event.kind != BusEvent::Kind::PropertiesChanged || event.path != path ||
                event.interface != characteristicInterface)
                return;
            auto value = event.changed.find("Value");
            if (value == event.changed.end()) return;
            // A "Value" that does not hold bytes is passed over.
            if (const Bytes* bytes = std::get_if<Bytes>(&value->second)) handler(*bytes);
        });
    }

    void removeValueChanged(EventToken token) override { registrations.remove(token); }

    // BlueZ publishes the MTU it negotiated on each characteristic.
    int negotiatedMtu() override {
        // The copy needs a name of its own, as findInterface points into it. Without the object or
        // its MTU property the answer is 0.
        ObjectTree tree = link->bus->objects();
        const Properties* characteristic = findInterface(tree, path, characteristicInterface);
        return characteristic ? int(intProperty(*characteristic, "MTU", 0)) : 0;
    }

private:
    const std::shared_ptr<DeviceLink> link;
    const std::string path;
    const Uuid id;
    Registrations registrations;
};

// A GATT service seen through the copy of the tree: it stores only its path and UUID and looks its
// characteristics up afresh on each request. Like a characteristic, it is no holder of the link.
class BluezService : public Service {
public:
    BluezService(std::shared_ptr<DeviceLink> link, std::string path, std::string uuid)
        : link(std::move(link)), path(std::move(path)), id(upperUuid(uuid)) {}

    Uuid uuid() override { return id; }

    CharacteristicsResult characteristicsForUuid(const Uuid& wanted) override {
        // Losing the bus empties the tree, which would otherwise pass for a service without
        // characteristics.
        if (!link->bus->alive()) throw PlatformError("the system bus is gone");
        CharacteristicsResult result;
        for (const auto& [objectPath, interfaces] : link->bus->objects()) {
            auto found = interfaces.find(characteristicInterface);
            // BlueZ nests characteristic objects under their service's path, so the path alone
            // tells which service one belongs to.
            if (found == interfaces.end() || !isBelow(objectPath, path)) continue;
            std::string uuid = stringProperty(found->second, "UUID");
            // Several characteristics may share a UUID; each match becomes an object of its own.
            if (sameUuid(uuid, wanted))
                result.characteristics.push_back(std::make_shared<BluezCharacteristic>(link, objectPath, uuid));
        }
        return result;
    }

private:
    const std::shared_ptr<DeviceLink> link;
    const std::string path;
    const Uuid id;
};

// A holder of the link from construction to the first close. Its state is read from the copy of
// the tree, and it connects only when services are asked for.
class BluezDevice : public Device {
public:
    // The parameter is moved from in the first initializer, so what follows has to go through the
    // member.
    BluezDevice(std::shared_ptr<DeviceLink> link, Address address)
        : link(std::move(link)), bluetoothAddress(address), registrations(this->link->bus) {
        this->link->hold();
    }
    ~BluezDevice() override { close(); }

    Address address() override { return bluetoothAddress; }
    std::string deviceId() override { return link->path; }

    // Costs no bus call. A device that is not in the tree, as after the loss of BlueZ or the bus,
    // counts as disconnected.
    ConnectionStatus connectionStatus() override {
        ObjectTree tree = link->bus->objects();
        const Properties* device = findInterface(tree, link->path, deviceInterface);
        return device && boolProperty(*device, "Connected", false) ? ConnectionStatus::Connected
                                                                   : ConnectionStatus::Disconnected;
    }

    // Reports changes only, not the state at registration. Removal of the device object, BlueZ
    // going away and a lost bus are all told as Disconnected, so a handler may hear Disconnected
    // twice in a row, such as for a dropped connection and then the object's removal.
    EventToken addConnectionStatusChanged(ConnectionStatusHandler handler) override {
        return registrations.add([path = link->path, handler = std::move(handler)](const BusEvent& event) {
            switch (event.kind) {
                case BusEvent::Kind::PropertiesChanged: {
                    if (event.path != path || event.interface != deviceInterface) return;
                    auto connected = event.changed.find("Connected");
                    if (connected == event.changed.end()) return;
                    if (const bool* on = std::get_if<bool>(&connected->second))
                        handler(*on ? ConnectionStatus::Connected : ConnectionStatus::Disconnected);
                    return;
                }
                case BusEvent::Kind::InterfacesRemoved:
                    if (event.path != path) return;
                    for (const auto& name : event.removed)
                        if (name == deviceInterface) handler(ConnectionStatus::Disconnected);
                    return;
                case BusEvent::Kind::ServiceGone:
                case BusEvent::Kind::BusLost: handler(ConnectionStatus::Disconnected); return;
                case BusEvent::Kind::InterfacesAdded: return;
            }
        });
    }

    void removeConnectionStatusChanged(EventToken token) override { registrations.remove(token); }

    ServicesResult servicesForUuid(const Uuid& uuid) override { return services(&uuid); }
    ServicesResult allServices() override { return services(nullptr); }

    // Handlers go first, so the Disconnect that letGo may send is not reported to them. As letGo
    // makes blocking calls, this must not run in a listener.
    void close() override {
        registrations.removeAll();
        // The holder is given back once, however often close is called; the destructor calls it
        // again after an explicit close.
        if (!closed.exchange(true)) link->letGo();
    }

private:
    // The device's GATT services once BlueZ has resolved them, connecting
    // first when the device is not connected. A device object that BlueZ
    // has removed ends the wait at once and is not connected again.
    ServicesResult services(const Uuid* wanted) {
        ServicesResult result;
        const std::string& path = link->path;
        // The result is only tested for null, as it would point into a temporary copy of the tree.
        if (!findInterface(link->bus->objects(), path, deviceInterface)) {
            if (!link->bus->alive()) throw PlatformError("the system bus is gone");
            result.status = GattStatus::Unreachable;
            return result;
        }
        // Connecting can block up to the link's connect limit and longer still when it has to wait
        // or cancel, all before the wait for the services begins.
        if (connectionStatus() == ConnectionStatus::Disconnected) {
            CallResult connected = link->connect();
            if (!connected.ok()) {
                result.status = gattStatusOf(connected);
                return result;
            }
        }
        bool resolved = false;
        // The wait also ends when the device object disappears. waitFor then returns true with
        // `resolved` still false, which is why its answer is ignored and `resolved` is tested
        // below.
        link->bus->waitFor(
            [&path, &resolved](const ObjectTree& tree) {
                const Properties* device = findInterface(tree, path, deviceInterface);
                resolved = device && boolProperty(*device, "ServicesResolved", false);
                return resolved || !device;
            },
            link->limits.servicesResolved);
        if (!link->bus->alive()) throw PlatformError("the system bus is gone");
        if (!resolved) {
            result.status = GattStatus::Unreachable;
            return result;
        }
        // A fresh copy is taken after the wait, since the one used before it may lack the services
        // just resolved.
        for (const auto& [objectPath, interfaces] : link->bus->objects()) {
            auto found = interfaces.find(serviceInterface);
            if (found == interfaces.end() || !isBelow(objectPath, path)) continue;
            std::string uuid = stringProperty(found->second, "UUID");
            // A null `wanted` comes from allServices and lets each service of the device through.
            if (!wanted || sameUuid(uuid, *wanted))
                result.services.push_back(std::make_shared<BluezService>(link, objectPath, uuid));
        }
        return result;
    }

    const std::shared_ptr<DeviceLink> link;
    const Address bluetoothAddress;
    Registrations registrations;
    std::atomic<bool> closed{false};
};

// Does nothing but hold the link: while a session is open, closing the device object does not end
// the connection.
class BluezSession : public Session {
public:
    explicit BluezSession(std::shared_ptr<DeviceLink> link) : link(std::move(link)) { this->link->hold(); }
    ~BluezSession() override { close(); }
    // BlueZ keeps a connection up for as long as nobody disconnects it.
    void setMaintainConnection(bool) override {}
    void close() override {
        if (!closed.exchange(true)) link->letGo();
    }

private:
    const std::shared_ptr<DeviceLink> link;
    std::atomic<bool> closed{false};
};

}  // namespace

// Blocks, but takes the link's mutex only to set the flag at the end. The result can be Ok without
// the connection being ours; `connectedHere` alone decides whether letGo disconnects.
CallResult DeviceLink::connect() {
    // A connection that is up already (made by the desktop or another
    // program) is used as it is, and left up when the link lets go.
    if (deviceConnected()) return CallResult{CallResult::Outcome::Ok, "", ""};
    CallResult result = bus->call(path, deviceInterface, "Connect", nullptr, limits.connect);
    // Set before AlreadyConnected is turned into Ok below, so a connection that someone else made
    // in the meantime is not claimed.
    bool madeHere = result.ok();
    if (result.outcome == CallResult::Outcome::Error && result.errorName == "org.bluez.Error.AlreadyConnected")
        result.outcome = CallResult::Outcome::Ok;
    if (result.outcome == CallResult::Outcome::Error && result.errorName == "org.bluez.Error.InProgress") {
        // Someone else's connection is under way: wait for it rather than fail.
        bleLog("Connect " + path + ": in progress, waiting");
        const std::string& device = path;
        // Ends early when the device object vanishes, so the state is checked again afterwards
        // instead of trusting the wait's answer.
        bus->waitFor(
            [&device](const ObjectTree& tree) {
                const Properties* properties = findInterface(tree, device, deviceInterface);
                return !properties || boolProperty(*properties, "Connected", false);
            },
            limits.connect);
        if (deviceConnected()) return CallResult{CallResult::Outcome::Ok, "", ""};
        // Not ours to cancel, nor to disconnect later.
        bleLog("Connect " + path + ": the connection under way did not come up");
        result.outcome = CallResult::Outcome::TimedOut;
        return result;
    }
    if (result.outcome == CallResult::Outcome::TimedOut) {
        // BlueZ keeps trying after our call has given up, and would answer
        // every later Connect with InProgress: Disconnect cancels it. Should
        // the connection come up all the same, it was made here and is let
        // go with the rest.
        bleLog("Connect " + path + ": timed out, cancelling");
        // The answer is ignored: `result` stays TimedOut, which gattStatusOf turns into
        // Unreachable.
        bus->call(path, deviceInterface, "Disconnect", nullptr, limits.call);
        madeHere = true;
    } else if (!result.ok()) {
        bleLog("Connect " + path + ": " + result.describe());
    }
    if (madeHere) {
        std::lock_guard<std::mutex> lock(mutex);
        connectedHere = true;
    }
    return result;
}

bool DeviceLink::deviceConnected() {
    ObjectTree tree = bus->objects();
    const Properties* device = findInterface(tree, path, deviceInterface);
    return device && boolProperty(*device, "Connected", false);
}

// Must be matched by exactly one letGo; the `closed` flags of the device and session objects see
// to that.
void DeviceLink::hold() {
    std::lock_guard<std::mutex> lock(mutex);
    ++holders;
}

// With a device and a session open, `holders` is 2: the first close leaves 1 and returns, the
// second reaches 0 and undoes the link's work.
void DeviceLink::letGo() {
    std::set<std::string> started;
    bool disconnect = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--holders > 0) return;
        // The work is taken out under the mutex and done after its release, because each call
        // below may block up to the call limit. Resetting the fields also lets the link be held
        // anew from a clean state.
        started.swap(notifying);
        disconnect = connectedHere;
        connectedHere = false;
    }
    if (!bus->alive()) return;
    // Notifications are stopped while the connection is still up, so this comes before the
    // Disconnect.
    for (const auto& characteristic : started)
        bus->call(characteristic, characteristicInterface, "StopNotify", nullptr, limits.call);
    if (disconnect) bus->call(path, deviceInterface, "Disconnect", nullptr, limits.call);
}

// A time-out is Unreachable. Errors are split by name: "org.bluez.Error.NotPermitted" gives
// AccessDenied, while "org.bluez.Error.Failed" and the local "send" error give ProtocolError.
GattStatus gattStatusOf(const CallResult& result) {
    switch (result.outcome) {
        case CallResult::Outcome::Ok: return GattStatus::Success;
        case CallResult::Outcome::TimedOut: return GattStatus::Unreachable;
        case CallResult::Outcome::NoBus: throw PlatformError("the system bus is gone");
        case CallResult::Outcome::Error: break;
    }
    return isAccessError(result.errorName) ? GattStatus::AccessDenied : GattStatus::ProtocolError;
}

// The new object counts as a holder of the link at once and gives this up when it is closed or its
// last reference goes.
DeviceRef makeDevice(std::shared_ptr<DeviceLink> link, Address address) {
    return std::make_shared<BluezDevice>(std::move(link), address);
}

SessionRef makeSession(std::shared_ptr<DeviceLink> link) { return std::make_shared<BluezSession>(std::move(link)); }

}  // namespace bluez
