// The platform layer on the Windows Runtime: the default adapter, the
// advertisement watcher, and devices by address with their GATT session.
// The GATT services and characteristics are in winrt_gatt_win.cpp, the
// helpers for calling the runtime in winrt_com_win.cpp.
#include <objbase.h>

#include <algorithm>
#include <map>
#include <thread>

#include "ble/ble_log.h"
#include "ble/ble_platform_winrt.h"
#include "ble/winrt_gatt_win.h"

using namespace winrtAbi;
using winrtCom::check;
using winrtCom::ComPtr;
using winrtCom::HString;

namespace blePlatform {
namespace {

// The names by which the runtime finds its classes. The watcher is activated as an object; the
// other three are reached through their statics interfaces, whose asynchronous calls hand out the
// objects.
const wchar_t* const adapterClass = L"Windows.Devices.Bluetooth.BluetoothAdapter";
const wchar_t* const watcherClass = L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
const wchar_t* const deviceClass = L"Windows.Devices.Bluetooth.BluetoothLEDevice";
const wchar_t* const sessionClass = L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";

// The adapter check at start-up waits no longer than this, whatever the
// limit of the other operations.
constexpr std::chrono::milliseconds probeLimit{5000};
// Keeps the low 48 bits, the size of a Bluetooth address, of a 64-bit value: 0x1000000000005
// becomes 0x5. Heard and looked-up addresses are both cut this way, so that they compare equal.
constexpr Address addressMask = 0xFFFFFFFFFFFF;

// Wraps the system's watcher. `registrations` pairs the system's token with the delegate and gives
// the caller a token of its own; `started` tells stop() and the destructor whether there is a scan
// to end.
class WinrtWatcher : public AdvertisementWatcher {
public:
    // The remover holds a plain pointer, which stays valid because `registrations` is destroyed
    // before `watcher`. It must come from `this->watcher`, as the parameter of that name has been
    // moved from by then. WinrtDevice does the same.
    explicit WinrtWatcher(ComPtr<IBluetoothLEAdvertisementWatcher> watcher)
        : watcher(std::move(watcher)),
          registrations([raw = this->watcher.get()](winrtAbi::RegistrationToken token) { return raw->remove_Received(token); }) {}
    // Ends a scan that stop() did not. The result is dropped, since a destructor must not throw.
    ~WinrtWatcher() override {
        if (started) watcher->Stop();
    }

    void setActiveScanning(bool active) override {
        check(watcher->put_ScanningMode(active ? scanningActive : scanningPassive),
              "BluetoothLEAdvertisementWatcher put_ScanningMode");
    }

    EventToken addReceived(AdvertisementHandler handler) override {
        using Received = winrtCom::EventDelegate<IBluetoothLEAdvertisementWatcher, IBluetoothLEAdvertisementReceivedEventArgs>;
        // The system calls this on a thread of its own choosing, so the handler must cope with
        // running beside the watcher's caller.
        auto delegate = ComPtr<Received>::adopt(new Received(
            winrtIid::receivedHandler, [handler = std::move(handler)](IBluetoothLEAdvertisementReceivedEventArgs* args) {
                if (!args) return;
                UINT64 address = 0;
                check(args->get_BluetoothAddress(&address), "ReceivedEventArgs get_BluetoothAddress");
                ComPtr<IBluetoothLEAdvertisement> advertisement;
                check(args->get_Advertisement(advertisement.put()), "ReceivedEventArgs get_Advertisement");
                HString name;
                if (advertisement) check(advertisement->get_LocalName(name.put()), "BluetoothLEAdvertisement get_LocalName");
                handler(address & addressMask, name.utf8());
            }));
        winrtAbi::RegistrationToken systemToken{};
        // The token is kept only once the system has accepted the delegate; a failure here leaves
        // nothing to remove.
        check(watcher->add_Received(delegate.get(), &systemToken), "BluetoothLEAdvertisementWatcher add_Received");
        return registrations.keep(systemToken, delegate);
    }

    void removeReceived(EventToken token) override { registrations.remove(token); }

    void start() override {
        check(watcher->Start(), "BluetoothLEAdvertisementWatcher Start");
        // Set before the abort check: if that throws, stop() or the destructor still stops the
        // system's watcher.
        started = true;
        failIfAborted();
    }

    void stop() override {
        if (!started) return;
        // A watcher that the system aborted (radio off, or taken away) heard
        // nothing worth keeping: that is a failure of the scan.
        INT32 status = watcherStarted;
        // Read before Stop, which itself changes the status.
        watcher->get_Status(&status);
        // Cleared first, so that the destructor does not repeat a Stop that failed. An abort is
        // thrown last, once the watcher has been stopped.
        started = false;
        check(watcher->Stop(), "BluetoothLEAdvertisementWatcher Stop");
        if (status == watcherAborted) winrtCom::failWith("the advertisement watcher was aborted by the system");
    }

private:
    void failIfAborted() {
        INT32 status = watcherStarted;
        if (SUCCEEDED(watcher->get_Status(&status)) && status == watcherAborted)
            winrtCom::failWith("the advertisement watcher was aborted by the system");
    }

    const ComPtr<IBluetoothLEAdvertisementWatcher> watcher;
    winrtCom::Registrations registrations;  // goes first, while `watcher` still holds the object
    // Used by the watcher's one caller at a time, as the link does.
    bool started = false;
};

// One device with its handlers and service queries. The platform keeps just a weak reference to
// it, so the callers' references decide how long it lives.
class WinrtDevice : public Device {
public:
    WinrtDevice(ComPtr<IBluetoothLEDevice> device, Address address, std::string id)
        : device(std::move(device)),
          bluetoothAddress(address),
          id(std::move(id)),
          registrations([raw = this->device.get()](winrtAbi::RegistrationToken token) {
              return raw->remove_ConnectionStatusChanged(token);
          }) {}
    ~WinrtDevice() override { close(); }

    Address address() override { return bluetoothAddress; }

    // An empty id is an error here, as sessionForDevice could find no device by it.
    std::string deviceId() override {
        if (id.empty()) winrtCom::failWith("the device has no id");
        return id;
    }

    ConnectionStatus connectionStatus() override { return statusOf(device.get()); }

    // The handler gets the status at the time of the call, which may be newer than the change that
    // raised the event. The delegate holds a plain pointer, because with a counted one the device
    // and its delegate would keep each other alive.
    EventToken addConnectionStatusChanged(ConnectionStatusHandler handler) override {
        using Changed = winrtCom::EventDelegate<IBluetoothLEDevice, IInspectable>;
        // The status is read from our own object rather than the sender: the
        // same device, and alive while the handler is registered.
        auto delegate = ComPtr<Changed>::adopt(new Changed(
            winrtIid::connectionStatusChangedHandler,
            [raw = device.get(), handler = std::move(handler)](IInspectable*) { handler(statusOf(raw)); }));
        winrtAbi::RegistrationToken systemToken{};
        check(device->add_ConnectionStatusChanged(delegate.get(), &systemToken),
              "BluetoothLEDevice add_ConnectionStatusChanged");
        return registrations.keep(systemToken, delegate);
    }

    void removeConnectionStatusChanged(EventToken token) override { registrations.remove(token); }

    // Asks for uncached results: the answer comes from the device itself, not from what the system
    // remembers of an earlier connection, so the call may need the radio and last until the time
    // limit.
    ServicesResult servicesForUuid(const Uuid& uuid) override {
        const char* what = "GetGattServicesForUuidWithCacheModeAsync";
        ComPtr<ServicesOperation> operation;
        check(device3()->GetGattServicesForUuidWithCacheModeAsync(winrtLayer::guidFromUuid(uuid), cacheUncached,
                                                                   operation.put()),
              what);
        return servicesOf(operation, what);
    }

    ServicesResult allServices() override {
        const char* what = "GetGattServicesWithCacheModeAsync";
        ComPtr<ServicesOperation> operation;
        check(device3()->GetGattServicesWithCacheModeAsync(cacheUncached, operation.put()), what);
        return servicesOf(operation, what);
    }

    // Removes the handlers, then closes the system's object; once.
    void close() override {
        // The exchange lets one caller through, even if two threads close at once or the
        // destructor follows an explicit close().
        if (closed.exchange(true)) return;
        // Handlers go while the object is still open, as removing them is a call on that object.
        registrations.removeAll();
        winrtCom::closeQuietly(device.get());
    }

    // What GattSession's FromDeviceIdAsync takes.
    ComPtr<IBluetoothDeviceId> bluetoothDeviceId() {
        auto device4 = device.as<IBluetoothLEDevice4>(winrtIid::IBluetoothLEDevice4);
        ComPtr<IBluetoothDeviceId> result;
        check(device4->get_BluetoothDeviceId(result.put()), "BluetoothLEDevice get_BluetoothDeviceId");
        if (!result) winrtCom::failWith("the device has no BluetoothDeviceId");
        return result;
    }

private:
    static ConnectionStatus statusOf(IBluetoothLEDevice* device) {
        INT32 status = 0;
        check(device->get_ConnectionStatus(&status), "BluetoothLEDevice get_ConnectionStatus");
        return status == 1 ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
    }

    ComPtr<IBluetoothLEDevice3> device3() { return device.as<IBluetoothLEDevice3>(winrtIid::IBluetoothLEDevice3); }

    // Waits for the operation, then converts its result. A null result is thrown as an error,
    // unlike in deviceFromAddress, where null is an answer.
    static ServicesResult servicesOf(const ComPtr<ServicesOperation>& operation, const char* what) {
        ComPtr<IGattDeviceServicesResult> found;
        winrtCom::await(operation, winrtIid::completedHandlerServicesResult, what, found.put());
        if (!found) winrtCom::failWith(std::string(what) + " gave no result");
        return winrtLayer::servicesResultOf(found);
    }

    const ComPtr<IBluetoothLEDevice> device;
    const Address bluetoothAddress;
    const std::string id;
    winrtCom::Registrations registrations;  // goes first, while `device` still holds the object
    std::atomic<bool> closed{false};
};

// The lookups share one pattern: get the class's statics, start the operation, wait for it, then
// judge a null result. `devices` ties deviceFromAddress to sessionForDevice, which opens sessions
// only for devices looked up here and still alive.
class WinrtPlatform : public Platform {
public:
    void prepareThread() override {
        // Already in an apartment (or unable to join) is no obstacle: the
        // calls work from any apartment, and the apartment is never left.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }

    bool defaultAdapterPresent() override { return adapterPresent(winrtCom::operationTimeLimit()); }

    // Takes the limit as a parameter, so that start-up can wait for less than
    // defaultAdapterPresent does. False means the system answered without an adapter; a failed
    // call throws instead.
    bool adapterPresent(std::chrono::milliseconds limit) {
        const char* what = "BluetoothAdapter GetDefaultAsync";
        auto statics = winrtCom::activationFactory<IBluetoothAdapterStatics>(adapterClass, winrtIid::IBluetoothAdapterStatics);
        ComPtr<IAsyncOperation<IBluetoothAdapter*>> operation;
        check(statics->GetDefaultAsync(operation.put()), what);
        ComPtr<IBluetoothAdapter> adapter;
        winrtCom::await(operation, winrtIid::completedHandlerAdapter, what, adapter.put(), limit);
        return bool(adapter);
    }

    WatcherRef createWatcher() override {
        return std::make_shared<WinrtWatcher>(
            winrtCom::activateInstance<IBluetoothLEAdvertisementWatcher>(watcherClass, winrtIid::IBluetoothLEAdvertisementWatcher));
    }

    DeviceRef deviceFromAddress(Address address) override {
        const char* what = "BluetoothLEDevice FromBluetoothAddressAsync";
        auto statics = winrtCom::activationFactory<IBluetoothLEDeviceStatics>(deviceClass, winrtIid::IBluetoothLEDeviceStatics);
        ComPtr<IAsyncOperation<IBluetoothLEDevice*>> operation;
        check(statics->FromBluetoothAddressAsync(address & addressMask, operation.put()), what);
        ComPtr<IBluetoothLEDevice> found;
        winrtCom::await(operation, winrtIid::completedHandlerLeDevice, what, found.put());
        if (!found) return nullptr;
        HString id;
        check(found->get_DeviceId(id.put()), "BluetoothLEDevice get_DeviceId");
        const std::string idText = id.utf8();
        auto device = std::make_shared<WinrtDevice>(found, address & addressMask, idText);
        // A device without an id gets no entry, so no session can be opened for it.
        if (!idText.empty()) remember(idText, device);
        return device;
    }

    SessionRef sessionForDevice(const std::string& deviceId) override {
        std::shared_ptr<WinrtDevice> device;
        {
            // The lock covers the lookup alone, not the wait below, so other threads can use the
            // map meanwhile. Locking the weak pointer gives a reference that keeps the device
            // alive until the session operation is done.
            std::lock_guard<std::mutex> lock(mutex);
            auto known = devices.find(deviceId);
            if (known != devices.end()) device = known->second.lock();
        }
        if (!device) return nullptr;
        const char* what = "GattSession FromDeviceIdAsync";
        auto statics = winrtCom::activationFactory<IGattSessionStatics>(sessionClass, winrtIid::IGattSessionStatics);
        ComPtr<IAsyncOperation<IGattSession*>> operation;
        check(statics->FromDeviceIdAsync(device->bluetoothDeviceId().get(), operation.put()), what);
        ComPtr<IGattSession> session;
        winrtCom::await(operation, winrtIid::completedHandlerGattSession, what, session.put());
        if (!session) return nullptr;
        return winrtLayer::makeSession(std::move(session));
    }

    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    // Sessions are opened for the device objects this platform made, found
    // by their id while they live.
    void remember(const std::string& id, const std::shared_ptr<WinrtDevice>& device) {
        std::lock_guard<std::mutex> lock(mutex);
        // Drops entries whose device is gone, so that the map does not grow with every new device:
        // with A expired and B alive, remembering C leaves B and C.
        for (auto entry = devices.begin(); entry != devices.end();)
            entry = entry->second.expired() ? devices.erase(entry) : std::next(entry);
        // A second lookup of the same device replaces the entry, so sessions go by the newest
        // object.
        devices[id] = device;
    }

    std::mutex mutex;  // guards `devices`
    std::map<std::string, std::weak_ptr<WinrtDevice>> devices;
};

}  // namespace

std::shared_ptr<Platform> makeWinrtPlatform() {
    auto platform = std::make_shared<WinrtPlatform>();
    bool present = false;
    // On a thread of its own, so that the caller's apartment stays as it was.
    std::thread probe([&] {
        platform->prepareThread();
        // An exception leaving a thread's function would end the program. Caught here, it leaves
        // `present` false, just like a missing adapter.
        try {
            // The shorter limit wins: with the usual 15000 ms the probe waits 5000, with a limit
            // of 2000 it waits 2000.
            present = platform->adapterPresent(std::min(probeLimit, winrtCom::operationTimeLimit()));
            if (!present) bleLog("WinRT: no default Bluetooth adapter");
        } catch (...) {
            // The reason is in the log already.
        }
    });
    // `present` is read only after the join, which makes the thread's write visible and ends its
    // use of the captured locals.
    probe.join();
    if (!present) return nullptr;
    return platform;
}

}  // namespace blePlatform
