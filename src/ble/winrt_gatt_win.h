#pragma once
// GATT sessions, services and characteristics of the Windows Runtime behind
// the platform layer's Session, Service and Characteristic. The device, which
// hands them out, is in ble_platform_winrt_win.cpp.
#include <string>

#include "ble/ble_platform.h"
#include "ble/winrt_com_win.h"

namespace winrtLayer {

// The layer's UUID text as a GUID; a malformed text is thrown as PlatformError.
GUID guidFromUuid(const blePlatform::Uuid& uuid);
blePlatform::Uuid uuidFromGuid(const GUID& guid);

// The status and services of a finished service query.
blePlatform::ServicesResult servicesResultOf(const winrtCom::ComPtr<winrtAbi::IGattDeviceServicesResult>& result);

// Closing the session (or releasing its last reference) closes the system's object.
blePlatform::SessionRef makeSession(winrtCom::ComPtr<winrtAbi::IGattSession> session);

}  // namespace winrtLayer
