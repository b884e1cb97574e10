#pragma once
// Time-frequency analysis of the heart rate: Morlet-wavelet power at 320
// frequencies (0.0200 .. 0.1795 Hz) for every ECG sample, with 3- and
// 10-cycle wavelets, the colour scales the images are drawn with and the
// per-breathing-cycle logpower at the resonance row.
#include <cstdint>
#include <vector>

#include "analysis/uninitialised_allocator.h"

// One power matrix: rows*cols floats, row-major.
using PowerMatrix = std::vector<float, UninitialisedAllocator<float>>;

struct TfrResult {
    int32_t rows = 0;            // frequencies: 320
    int32_t cols = 0;            // time samples: one per ECG sample
    PowerMatrix power3;          // rows*cols, row-major, 3-cycle wavelet
    PowerMatrix power10;         // rows*cols, row-major, 10-cycle wavelet
    double centre3 = 0.0;        // twice the mean of power3's resonance row
    double half3 = 0.0;          // twice its standard deviation
    double centre10 = 0.0;       // mean of power10's resonance row
    double half10 = 0.0;         // 1.5 times its standard deviation
    int32_t resonance_row = 0;   // row nearest the breathing frequency 1/P
    std::vector<double> logpower;  // mean ln power per whole breathing cycle
    bool ok = false;             // false: input too short, all else empty
};

// Per breathing cycle i: the mean of ln(max(1e-30, p)) over the non-NaN
// powers p of row[starts_i .. starts_(i+1)) (both ends clipped to cols); NaN
// for a window without values. One value per whole cycle (starts.size() - 1).
std::vector<double> logpower_per_cycle(const float* row, int32_t cols, const std::vector<int32_t>& starts);

// ecg: only its length is used; rr: seconds between R-peaks; P: breathing
// cycle in seconds; fs: sample rate in Hz. Uses every hardware thread.
TfrResult compute_tfr(const std::vector<double>& ecg, const std::vector<double>& rr, double P, double fs);

// The same with an explicit number of worker threads (0 = all hardware
// threads). The result does not depend on the thread count, bit for bit.
TfrResult compute_tfr(const std::vector<double>& ecg, const std::vector<double>& rr, double P, double fs,
                      unsigned threads);
