#pragma once
// BlueZ's device, GATT service and characteristic objects behind the
// platform layer's Device, Session, Service and Characteristic.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ble/ble_platform_bluez.h"
#include "ble/bluez_bus.h"

namespace bluez {

// What a device object, its session and its characteristics share: the
// connection made and the notifications started on the device's behalf,
// so that whichever of them is closed first can undo both.
struct DeviceLink {
    std::shared_ptr<BluezBus> bus;
    std::string path;  // the Device1 object
    blePlatform::BluezLimits limits;

    std::mutex mutex;  // guards the two fields below
    bool connectedHere = false;          // this link's Connect succeeded
    std::set<std::string> notifying;     // characteristics with StartNotify done

    // Device1.Connect; AlreadyConnected counts as done.
    CallResult connect();
    // StopNotify on every characteristic started here, then Disconnect when
    // the connection was made here. Every failure is ignored.
    void release();
};

// The GATT status for a call's result; a lost bus is thrown as PlatformError.
blePlatform::GattStatus gattStatusOf(const CallResult& result);

blePlatform::DeviceRef makeDevice(std::shared_ptr<DeviceLink> link, blePlatform::Address address);
blePlatform::SessionRef makeSession(std::shared_ptr<DeviceLink> link);

}  // namespace bluez
