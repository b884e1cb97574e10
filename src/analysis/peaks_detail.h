#pragma once
// Internal to the analysis modules: the R-peak detector with the mean and
// standard deviation of its signal supplied by the caller. ecg_to_rr runs the
// detector on a filtered ECG and on its negation, whose mean is exactly the
// negated mean and whose deviation is exactly the same (negation is exact and
// rounding is symmetric), so the second pass over the signal is saved.
#include <cstdint>
#include <vector>

#include "analysis/stats.h"

namespace analysis_detail {

std::vector<int32_t> find_r_peaks_with_spread(const std::vector<double>& x, int32_t n, double fs, double min_dist,
                                              MeanAndStddev spread);

}  // namespace analysis_detail
