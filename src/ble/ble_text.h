#pragma once
// Small pure helpers of the link: Bluetooth address text, GATT status names
// and the name of the place where the user pairs devices.
#include <cstdint>
#include <string>

#include "ble/ble_platform.h"

// "AA:BB:CC:DD:EE:FF" (hexadecimal fields, either case) to a 48-bit address.
// Up to six fields are read; fields that are missing count as 0 and each
// field keeps only its low byte.
uint64_t parseBluetoothAddress(const std::string& text);

// A 48-bit address as six two-digit upper-case hex bytes separated by colons,
// most significant byte first.
std::string formatBluetoothAddress(uint64_t address);

// Where the user pairs the strap, as the hints name it: "in " and then this.
// Each system has its own (ble_text_<system>.cpp).
const char* bluetoothSettingsPlace();

// "Success", "Unreachable", "ProtocolError", "AccessDenied", else "Unknown".
std::string gattStatusText(blePlatform::GattStatus status);
