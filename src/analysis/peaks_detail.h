#pragma once
// Internal to the analysis modules: the R-peak detector in stages, so that
// ecg_to_rr can run it on a filtered ECG and on its negation with one scan
// for the candidates of both and one pass for the statistics of both. The
// negation's maxima are the signal's minima (negation is exact, and so are
// the comparisons mirrored), its mean is exactly the negated mean and its
// deviation exactly the same (rounding is symmetric), so nothing changes in
// the results.
#include <cstdint>
#include <vector>

#include "analysis/stats.h"

namespace analysis_detail {

// find_r_peaks(x, n, fs, min_dist) given find_local_maxima(x) as candidates
// and the mean and standard deviation of x.
std::vector<int32_t> find_r_peaks_from(const std::vector<double>& x, const std::vector<int32_t>& candidates,
                                       int32_t n, double fs, double min_dist, MeanAndStddev spread);

struct ExtremaScan {
    std::vector<int32_t> maxima;  // find_local_maxima(x)
    std::vector<int32_t> minima;  // find_local_maxima of the negated x
    double sum = 0.0;             // the sum of x in index order, as `mean` takes it
};
ExtremaScan scan_extrema(const std::vector<double>& x);

}  // namespace analysis_detail
