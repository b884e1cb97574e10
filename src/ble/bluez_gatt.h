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

// What the device and session objects of one BlueZ device share, with the
// characteristics found through them: the connection made and the
// notifications started on the device's behalf. Both are undone when the
// last device or session object is closed, so that closing the objects of
// one connection procedure leaves a later procedure's connection alone.
struct DeviceLink {
    std::shared_ptr<BluezBus> bus;
    std::string path;  // the Device1 object
    blePlatform::BluezLimits limits;

    std::mutex mutex;  // guards the fields below
    int holders = 0;                  // device and session objects not closed yet
    bool connectedHere = false;       // a Connect of this link made the connection (or may still make it)
    std::set<std::string> notifying;  // characteristics with StartNotify done

    // Device1.Connect, unless the device is connected already; AlreadyConnected
    // counts as done, InProgress waits for the connection under way, and a
    // Connect that runs out of time is cancelled.
    CallResult connect();
    bool deviceConnected();  // as the copy of the object tree has it
    void hold();
    // The last holder gone: StopNotify on every characteristic started here,
    // then Disconnect when the connection was made here. Every failure is
    // ignored.
    void letGo();
};

// The GATT status for a call's result; a lost bus is thrown as PlatformError.
blePlatform::GattStatus gattStatusOf(const CallResult& result);

blePlatform::DeviceRef makeDevice(std::shared_ptr<DeviceLink> link, blePlatform::Address address);
blePlatform::SessionRef makeSession(std::shared_ptr<DeviceLink> link);

}  // namespace bluez
