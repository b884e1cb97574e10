#pragma once
// The strap's measurement-data (PMD) GATT service: the identifiers, the two
// commands the link sends, and the ECG data frame.
//
// ECG frame: byte 0 measurement type (0x00 = ECG), bytes 1-8 time stamp,
// byte 9 frame type (0x00 = 3-byte samples), then signed 24-bit
// little-endian samples in time order. A remainder of 1 or 2 bytes after the
// last whole sample is ignored.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ble/ble_platform.h"

extern const blePlatform::Uuid pmdServiceUuid;
extern const blePlatform::Uuid pmdControlPointUuid;
extern const blePlatform::Uuid pmdDataUuid;

// Get measurement settings, ECG.
extern const uint8_t pmdRequestEcgSettings[2];
// Start measurement, ECG, 130 Hz, 14-bit resolution.
extern const uint8_t pmdStartEcg[10];

constexpr size_t pmdFrameHeaderBytes = 10;

// The samples of one ECG frame, unscaled; empty for a frame that is too
// short, not ECG, or not made of 3-byte samples.
std::vector<double> decodeEcgFrame(const uint8_t* bytes, size_t count);

// An ECG frame holding the given samples (each kept to its low 24 bits).
blePlatform::Bytes encodeEcgFrame(uint64_t timeStamp, const std::vector<int32_t>& samples);
