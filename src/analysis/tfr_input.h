#pragma once
// The inputs of the time-frequency analysis: breathing-cycle windows, the
// heart rate at every ECG sample, and that series padded with copies of its
// first and last cycles so that the convolution's edge effects fall outside
// the recording.
#include <cstdint>
#include <vector>

// trunc(i * P * fs) for i = 0 .. n, n = max(1, floor(N / (P * fs))): the
// starts of the n whole cycles and the end of the last one.
std::vector<int32_t> cycle_starts(int32_t N, double P, double fs);

// Heart rate (bpm) at each of N samples: every beat's rate held up to its
// R-peak (the first R-peak at sample 0), smoothed with a 2-second Hann window
// and, when steady, cleaned of isolated spikes. Empty when N is not above
// trunc(2 fs), which the smoothing's reflection needs, or rr is empty. The
// smoothing of a long series is spread over up to `threads` threads; the
// result is the same for any number.
std::vector<double> hr_series_for_tfr(int32_t N, const std::vector<double>& rr, double fs, unsigned threads = 1);

struct PaddedSeries {
    std::vector<double> values;  // front pad, the series, back pad
    int32_t front = 0;           // index of the series' first sample
};

// 50 alternately reversed and forward copies of the first cycle in front
// (the copy next to x forward), 50 of the tail (last whole cycle and the
// incomplete one) behind (the copy next to x reversed).
PaddedSeries pad_mirror_cycles(const std::vector<double>& x, const std::vector<int32_t>& starts, double P, double fs);
