#pragma once
// The virtual chest strap behind the fake classes: its link, the client
// configuration of its two PMD characteristics, and the ECG measurement
// that sends a frame of 73 samples every 73/130 s while it runs.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fakewinrt {

constexpr UINT64 strapAddress = 0xE42F1AB2C3D4ULL;  // "Polar H10 A1B2C3D4"
constexpr UINT64 lampAddress = 0x0A0B0C0D0E0FULL;   // "Desk Lamp"
constexpr UINT64 namelessAddress = 0x112233445566ULL;
constexpr int samplesPerFrame = 73;

extern const GUID pmdServiceUuid;
extern const GUID pmdControlPointUuid;
extern const GUID pmdDataUuid;

// Starts the thread that watches for a requested link drop.
void strapStart();
// A GATT query, session or write reaches the strap: the link comes up.
void strapUse();
// The program closed its device: the link and the measurement end.
void strapDeviceClosed();
INT32 strapConnectionStatus();
// Writes the client configuration of the control point or data
// characteristic; returns the GATT status (fault "cccd").
INT32 strapWriteClientConfiguration(bool dataCharacteristic, INT32 value);
// A value written to a characteristic: the PMD commands are answered.
void strapWrite(const GUID& characteristic, const std::vector<uint8_t>& bytes);
std::string strapStateLines();

}  // namespace fakewinrt
