#pragma once
// The Bluetooth LE services the link needs, as a thin layer of our own: an
// adapter check, an advertisement watcher, devices by address, GATT sessions,
// services, characteristics, writes and notifications.
//
// Conventions of the layer:
// - Objects are reference counted (shared_ptr); releasing the last reference
//   to a device or session closes it.
// - Every operation that talks to the radio blocks until it is done.
// - Failures of the radio are thrown as PlatformError; an answer of the peer
//   is returned as a GattStatus.
// - Event handlers run on the platform's own threads, never on the caller's.
//   Removing a handler stops further calls, but a call already under way
//   may still finish afterwards.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace blePlatform {

using Address = uint64_t;    // 48-bit Bluetooth device address
using EventToken = int64_t;  // a handler registration; 0 means none
using Bytes = std::vector<uint8_t>;
using Uuid = std::string;    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case

enum class GattStatus : int { Success = 0, Unreachable = 1, ProtocolError = 2, AccessDenied = 3 };
enum class ConnectionStatus : int { Disconnected = 0, Connected = 1 };
enum class ClientConfiguration { None, Notify, Indicate };

struct PlatformError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using ValueChangedHandler = std::function<void(const Bytes& value)>;
using ConnectionStatusHandler = std::function<void(ConnectionStatus status)>;
using AdvertisementHandler = std::function<void(Address address, const std::string& localName)>;

class Characteristic {
public:
    virtual ~Characteristic() = default;
    virtual Uuid uuid() = 0;
    // Writes the client characteristic configuration descriptor.
    virtual GattStatus writeClientConfiguration(ClientConfiguration value) = 0;
    virtual GattStatus writeWithResponse(const Bytes& value) = 0;
    virtual EventToken addValueChanged(ValueChangedHandler handler) = 0;
    virtual void removeValueChanged(EventToken token) = 0;
    // The ATT MTU negotiated for the connection; 0 when the platform cannot tell.
    virtual int negotiatedMtu() { return 0; }
};
using CharacteristicRef = std::shared_ptr<Characteristic>;

struct CharacteristicsResult {
    GattStatus status = GattStatus::Success;
    std::vector<CharacteristicRef> characteristics;
};

class Service {
public:
    virtual ~Service() = default;
    virtual Uuid uuid() = 0;
    virtual CharacteristicsResult characteristicsForUuid(const Uuid& uuid) = 0;
};
using ServiceRef = std::shared_ptr<Service>;

struct ServicesResult {
    GattStatus status = GattStatus::Success;
    std::vector<ServiceRef> services;
};

class Session {
public:
    virtual ~Session() = default;
    virtual void setMaintainConnection(bool maintain) = 0;
    virtual void close() = 0;
};
using SessionRef = std::shared_ptr<Session>;

class Device {
public:
    virtual ~Device() = default;
    virtual Address address() = 0;
    virtual std::string deviceId() = 0;
    virtual ConnectionStatus connectionStatus() = 0;
    virtual EventToken addConnectionStatusChanged(ConnectionStatusHandler handler) = 0;
    virtual void removeConnectionStatusChanged(EventToken token) = 0;
    // Every query bypasses the platform's cache and asks the peer.
    virtual ServicesResult servicesForUuid(const Uuid& uuid) = 0;
    virtual ServicesResult allServices() = 0;
    virtual void close() = 0;
};
using DeviceRef = std::shared_ptr<Device>;

class AdvertisementWatcher {
public:
    virtual ~AdvertisementWatcher() = default;
    virtual void setActiveScanning(bool active) = 0;
    virtual EventToken addReceived(AdvertisementHandler handler) = 0;
    // After removeReceived returns, that handler is not called again.
    virtual void removeReceived(EventToken token) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};
using WatcherRef = std::shared_ptr<AdvertisementWatcher>;

class Platform {
public:
    virtual ~Platform() = default;
    // Prepares the calling thread for platform calls; failures are ignored.
    virtual void prepareThread() = 0;
    // True when the computer has a default Bluetooth adapter; throws when it cannot tell.
    virtual bool defaultAdapterPresent() = 0;
    virtual WatcherRef createWatcher() = 0;
    // Null when no device is known for the address.
    virtual DeviceRef deviceFromAddress(Address address) = 0;
    // Null when no session can be opened.
    virtual SessionRef sessionForDevice(const std::string& deviceId) = 0;
    // The link's waits go through the platform so that all timing has one source.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// This computer's platform: no Bluetooth adapter that the program can use.
std::shared_ptr<Platform> makeNoAdapterPlatform();

// The system's own Bluetooth service, or null when this system has none.
// BlueZ is reached only when asked (each adapter check asks again), so a
// service or adapter that comes later is found, and making it never waits
// for the bus. The Windows Runtime platform is checked here, once, with a
// bounded wait: null when its classes cannot be activated or there is no
// default adapter.
std::shared_ptr<Platform> makeSystemPlatform();
// The ZQW_BLE value that names it: "bluez" on Linux, "winrt" on Windows.
const char* systemPlatformName();

}  // namespace blePlatform
