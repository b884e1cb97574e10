#pragma once
// The simulated strap's built-in recording: a synthetic ECG in microvolts at
// 130 Hz, played in a loop. Every beat lasts exactly 120 samples, so the
// heart rate is a steady 65 bpm; the R waves vary a little in height from
// beat to beat, as real ones do.
#include <cstdint>
#include <vector>

constexpr int simEcgSamplesPerBeat = 120;
constexpr int simEcgBeats = 11;
constexpr double simEcgHeartRate = 130.0 * 60.0 / simEcgSamplesPerBeat;  // 65 bpm

// simEcgBeats * simEcgSamplesPerBeat samples; the same on every call.
const std::vector<int32_t>& simEcgRecording();
