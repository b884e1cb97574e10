#pragma once
// R-peak detection on a band-pass filtered ECG and the peak-finding building
// blocks it combines (local maxima with plateaus, selection by distance,
// prominences; as in scipy.signal's peak finding). The statistics `mean`,
// `median` and `stddev` live in analysis/stats.h, included here.
#include <cstdint>
#include <vector>

#include "analysis/stats.h"

struct PeakProminence {
    double prominence = 0;   // height above the higher of the two bases
    int32_t left_base = 0;   // lowest point found on the left
    int32_t right_base = 0;  // lowest point found on the right
};

// Indices of the local maxima of x, ascending; a plateau gives its midpoint
// (the left of the two middle samples for an even length).
std::vector<int32_t> find_local_maxima(const std::vector<double>& x);

// The subset of ascending peaks with no two closer than ceil(distance)
// samples, higher peaks taking precedence; of equal heights the later peak.
// An index outside x ranks like a NaN sample (above every number).
std::vector<int32_t> select_by_peak_distance(const std::vector<int32_t>& peaks, const std::vector<double>& x,
                                             double distance);

// One record per peak; wlen < 2 (or NaN) searches the whole signal. An index
// outside x gets a NaN prominence with both bases at the index.
std::vector<PeakProminence> peak_prominences(const std::vector<double>& x, const std::vector<int32_t>& peaks,
                                             double wlen);

// R-peaks of a filtered ECG (or its negation). n is the sample count the
// expected beat count is based on; min_dist is the minimum spacing in samples.
std::vector<int32_t> find_r_peaks(const std::vector<double>& x, int32_t n, double fs, double min_dist);
